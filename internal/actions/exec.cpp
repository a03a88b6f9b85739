// The "exec" action: starts a program with its arguments, after placeholder expansion, and leaves
// a thread of its own to wait for it, so the request never waits for the program.
#include "actions/actions.h"
#include "platform/process.h"
#include "text/text.h"

namespace rw::actions {

Result<std::string> runExec(call::Call call, config::ActionConfig action) {
  if (action.Path.empty()) return Fail("exec action " + text::Quote(action.Name) + ": empty path");

  std::vector<std::string> args;
  args.reserve(action.Args.size());
  for (const auto& arg : action.Args) args.push_back(Expand(arg, call));
  const std::string program = Expand(action.Path, call);
  const std::string dir = action.Dir.empty() ? std::string() : Expand(action.Dir, call);

  auto started = platform::StartProcess(program, args, dir);
  if (!started) return std::unexpected(started.error());
  platform::Reap(*started);
  return platform::BuildCommandLine(program, args);
}

namespace {
const bool registered = (Register("exec", runExec), true);
}  // namespace

}  // namespace rw::actions
