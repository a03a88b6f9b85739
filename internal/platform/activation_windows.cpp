// The Service Control Manager passes no sockets: the router binds its address and makes its pipe
// itself, and reports its state through the service's control functions (service_windows.cpp).
#include "platform/activation.h"

namespace rw::platform {

Result<PassedSockets> TakePassedSockets() {
  return PassedSockets{};
}

void NotifyServiceManager(bool, std::string_view) {}

}  // namespace rw::platform
