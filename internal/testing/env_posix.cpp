/*
 * Reads and changes the process environment through the C library.
 */
#include <cstdlib>

#include "testing/env.h"

namespace rw::testing {

std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  // Copied, since the pointer leads into the environment, which a later SetEnv may change.
  return std::string(v);
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

bool UnderWine() {
  return false;
}

}  // namespace rw::testing
