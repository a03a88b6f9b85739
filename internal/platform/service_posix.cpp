// Services on POSIX systems: systemd starts the program as any other, stops it with SIGTERM and
// keeps its standard error in the journal. Nothing to do here.
#include "platform/service.h"

namespace rw::platform {

void ServeAsService(std::string_view) {}

void ServiceStopped() {}

std::optional<std::filesystem::path> ServiceLogFolder(std::string_view) {
  return std::nullopt;
}

}  // namespace rw::platform
