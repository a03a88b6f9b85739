// The command line as UTF-8 words. Call from the main thread.
#pragma once

#include <string>
#include <vector>

namespace rw::platform {

// The program's words, the program name first, in UTF-8 (on Windows read from the wide command
// line, since argv is in the ANSI code page there).
std::vector<std::string> CommandLineArgs(int argc, char** argv);

}  // namespace rw::platform
