// The "exec" action: starts a program with its arguments, after placeholder expansion, and leaves
// a thread of its own to wait for it, so the request never waits for the program.
#include "actions/actions.h"
#include "platform/process.h"
#include "text/text.h"

namespace rw::actions {

namespace {

// Whether what a caller sent would begin a program's path or argument: a "-" or "/" there reads as
// an option (and "/" as a path of the caller's choosing), and so may any other dash, to a program
// that takes them for "-".
bool startsOption(char32_t c) {
  return c == '/' || text::IsDash(c);
}

}  // namespace

Result<std::string> runExec(call::Call call, config::ActionConfig action, Ended ended) {
  if (action.Path.empty()) {
    return Fail(Error("exec action " + text::Quote(action.Name) + ": empty path").As("empty_path"));
  }
  // element: "program", or the argument's number from 1.
  const auto refuse = [&](const std::string& what, std::string element, const Leading& lead) {
    return Fail(
        Error("exec action " + text::Quote(action.Name) + ": " + what + " would begin with " +
              text::Quote(lead.text) + " from the call's values; not started")
            .As("option_from_caller", {{"element", std::move(element)}, {"text", lead.text}}));
  };
  if (Leading lead = leadingFromCall(action.Path, call); startsOption(lead.first)) {
    return refuse("the program path", "program", lead);
  }
  for (std::size_t i = 0; i < action.Args.size(); ++i) {
    if (Leading lead = leadingFromCall(action.Args[i], call); startsOption(lead.first)) {
      return refuse("argument " + std::to_string(i + 1), std::to_string(i + 1), lead);
    }
  }

  std::vector<std::string> args;
  args.reserve(action.Args.size());
  for (const auto& arg : action.Args) args.push_back(Expand(arg, call));
  const std::string program = Expand(action.Path, call);
  const std::string dir = action.Dir.empty() ? std::string() : Expand(action.Dir, call);

  auto started = platform::StartProcess(program, args, dir);
  if (!started) return std::unexpected(started.error());
  platform::Reap(*started, std::move(ended));
  return platform::BuildCommandLine(program, args);
}

namespace {
const bool registered = (Register("exec", runExec), true);
}  // namespace

}  // namespace rw::actions
