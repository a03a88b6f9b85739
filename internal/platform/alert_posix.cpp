/*
 * Answers for Linux, where messages stay on standard error and Alert shows nothing.
 */
#include "platform/alert.h"

namespace rw::platform {

Desktop ThisDesktop() {
  return Desktop::kLinux;
}

bool DesktopHasNoConsole() {
  return false;
}

void Alert(std::string_view, std::string_view) {}

}  // namespace rw::platform
