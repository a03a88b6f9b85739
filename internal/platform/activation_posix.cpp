#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/activation.h"
#include "platform/posix_io.h"

namespace rw::platform {
namespace {

Error passedError(int fd, const std::string& why) {
  return Error("the service manager passed descriptor " + std::to_string(fd) + ": " + why);
}

// The path of a Unix socket bound in the file system.
Result<std::string> unixPath(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(posix::ErrnoError("getsockname", errno));
  }
  const std::size_t room =
      len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  // Connectors find the endpoint, and check who made it, by its path.
  if (room == 0 || addr.sun_path[0] == '\0') {
    return std::unexpected(passedError(fd, "a Unix socket that is not in the file system"));
  }
  return std::string(addr.sun_path, ::strnlen(addr.sun_path, room));
}

}  // namespace

Result<PassedSockets> TakePassedSockets() {
  // Unsets LISTEN_FDS and LISTEN_PID, and marks the descriptors close-on-exec.
  const int n = ::sd_listen_fds(1);
  if (n < 0) return std::unexpected(posix::ErrnoError("sd_listen_fds", -n));
  PassedSockets passed;
  const auto fail = [&](int fd, const std::string& why) {
    for (int i = 0; i < n; ++i) ::close(SD_LISTEN_FDS_START + i);
    return std::unexpected(passedError(fd, why));
  };
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; ++fd) {
    if (::sd_is_socket_inet(fd, 0, SOCK_STREAM, 1, 0) > 0) {
      if (passed.listener) return fail(fd, "a second listening TCP socket");
      auto local = LocalOf(static_cast<SocketHandle>(fd));
      if (!local) return fail(fd, local.error().message);
      passed.listener = static_cast<SocketHandle>(fd);
      passed.address = local->address;
    } else if (::sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) > 0) {
      if (passed.endpoint) return fail(fd, "a second listening Unix socket");
      auto path = unixPath(fd);
      if (!path) return fail(fd, path.error().message);
      passed.endpoint = static_cast<SocketHandle>(fd);
      passed.endpointPath = std::move(*path);
    } else {
      return fail(fd, "not a listening TCP or Unix stream socket");
    }
  }
  return passed;
}

void NotifyServiceManager(bool ready, std::string_view status) {
  std::string message = ready ? "READY=1\n" : "";
  message += "STATUS=";
  message += status;
  // A manager that does not listen (or none) loses nothing by it: the status is for people.
  (void)::sd_notify(0, message.c_str());
}

}  // namespace rw::platform
