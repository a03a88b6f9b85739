/*
 * Starts the connector from an assembled command line and judges it ready by repeating an HTTP
 * request, the part of its test interface that is the same on every system.
 */
#include "testing/connector.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/http.h"
#include "testing/wait.h"

namespace rw::testing {

const std::filesystem::path& ConnectorProgram() {
  static const std::filesystem::path p = std::filesystem::absolute(PathOf(RINGWARD_CONNECTOR));
  return p;
}

bool Serving(std::uint16_t port) {
  return Fetch(port, "OPTIONS", "/hello").status == 204;
}

bool AwaitServing(std::uint16_t port, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return Serving(port); }, limit);
}

Connector::Connector(const std::vector<std::string>& args, const std::filesystem::path& stderrFile,
                     ChildOptions opts, const std::vector<std::string>& runAs) {
  std::vector<std::string> argv = runAs;
  // With runAs words the first of them is the program started, and the connector's path becomes
  // its argument.
  argv.push_back(TextOf(ConnectorProgram()));
  argv.insert(argv.end(), args.begin(), args.end());
  opts.stderrFile = stderrFile;
  proc_ = Process::Start(argv, opts);
}

bool Connector::AwaitServing(std::uint16_t port) const {
  bool serving = false;
  // The wait also ends when the process does, so serving keeps the last answer to tell the two
  // apart.
  WaitUntil([&] { return (serving = Serving(port)) || !Running(); });
  return serving;
}

void Connector::AwaitChildren(std::string_view exe) const {
  for (const auto& child : proc_.Children(exe)) {
    // A timeout gives -1; EXPECT records it and still waits for the remaining children.
    EXPECT_GE(child.Wait(std::chrono::seconds(30)), 0) << exe << " still runs";
  }
}

}  // namespace rw::testing
