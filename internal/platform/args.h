// The command line and the environment as UTF-8 words. Call from the main thread, before others
// start.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rw::platform {

// The program's words, the program name first, in UTF-8 (on Windows read from the wide command
// line, since argv is in the ANSI code page there).
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// The value of the environment variable name, which is removed from the environment (so that the
// programs this one starts do not see it); nothing when it is not set.
std::optional<std::string> TakeEnvironment(const char* name);

}  // namespace rw::platform
