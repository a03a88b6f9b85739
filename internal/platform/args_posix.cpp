/*
 * Copies argv unchanged and takes variables out of the environment.
 */
#include <cstdlib>

#include "platform/args.h"

namespace rw::platform {

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> TakeEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  // Copied before unsetenv, since getenv's pointer may not outlive the variable.
  std::string taken = value;
  ::unsetenv(name);
  return taken;
}

}  // namespace rw::platform
