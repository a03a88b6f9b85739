// Sockets that the service manager made and passed to the program at its start, and what the
// program tells the service manager back. On Linux, systemd's protocol: the sockets from
// descriptor 3 on, announced by LISTEN_FDS and LISTEN_PID, and messages to NOTIFY_SOCKET (through
// libsystemd); any manager that passes sockets the same way serves. Windows passes none and is
// told nothing. TakePassedSockets belongs to the start, before other threads read the environment;
// NotifyServiceManager may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/socket.h"

namespace rw::platform {

// The router's two sockets, each already listening, told apart by their address family.
struct PassedSockets {
  std::optional<SocketHandle> listener;  // TCP (IPv4 or IPv6): the address the softphones use
  std::string address;                   // its local address: "127.0.0.1:8787", "[::1]:8787"
  std::optional<SocketHandle> endpoint;  // a Unix stream socket: the registration endpoint
  std::string endpointPath;              // its path in the file system
};

// The sockets passed to this process, which owns them from then on; none when the process was
// started otherwise (by hand). Takes the announcement out of the environment, so that nothing the
// process starts takes it for its own. An error when the manager passed anything else: a socket
// that is not listening, of another kind, or a second one of a kind.
Result<PassedSockets> TakePassedSockets();

// Tells the service manager the service's state in a line of its own (systemd's STATUS, shown by
// systemctl status) and, once ready is true, that the service is up (READY=1). Does nothing when
// no manager listens.
void NotifyServiceManager(bool ready, std::string_view status);

}  // namespace rw::platform
