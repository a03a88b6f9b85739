// The connector's command line: the options "config", "listen", "router", "status",
// "stop-connectors" and "ui", read word by word as the usual single-hyphen option convention does,
// with its messages and usage text.
#pragma once

#include <span>
#include <string>

namespace rw::cmd {

struct Options {
  std::string config;   // empty: the default path
  std::string listen;   // empty: keep the configured address
  bool ui = false;      // open the page instead of serving
  bool router = false;  // be the machine's router instead of a user's connector
  // With router: ask the running router instead of being it.
  bool status = false;          // print its status
  bool stopConnectors = false;  // tell every registered connector to stop (an administrator)
};

struct ParsedArgs {
  Options options;
  int exitStatus = -1;  // -1: go on; otherwise end with this status after writing stderrText
  std::string stderrText;
};

// args[0] is the program name as invoked.
ParsedArgs ParseArgs(std::span<const std::string> args);

std::string UsageText(std::string_view program);

}  // namespace rw::cmd
