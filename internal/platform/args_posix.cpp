#include "platform/args.h"

namespace rw::platform {

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace rw::platform
