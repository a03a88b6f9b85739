// Who is at the other end of a connection on this machine: the user (a uid on Linux) or the
// desktop session (a session id on Windows) that owns the client's socket, as the system keeps it.
// The connector serves its own user only; the machine's router hands each connection to the
// connector of the user who made it.
#pragma once

#include <cstdint>

#include "errors/error.h"

namespace rw::platform {

// A socket as the system knows it: a descriptor on Linux, a SOCKET on Windows.
using SocketHandle = std::uintptr_t;

// The owner that the connector compares: a Linux uid, a Windows session id.
using UserId = std::uint32_t;

// This process's own: its effective uid, or the session it runs in.
UserId OwnUser();

// The owner of the client end of the loopback TCP connection whose server end is socket: the one
// socket whose local and remote endpoints are socket's remote and local ones, looked up by those
// exact endpoints (IPv4 or IPv6), then its owner (Linux: the socket's uid; Windows: the session of
// its owning process). An error when no such socket is found or its owner is unknown.
Result<UserId> ConnectionOwner(SocketHandle socket);

}  // namespace rw::platform
