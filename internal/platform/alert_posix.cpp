#include "platform/alert.h"

namespace rw::platform {

bool DesktopHasNoConsole() {
  return false;
}

void Alert(std::string_view, std::string_view) {}

}  // namespace rw::platform
