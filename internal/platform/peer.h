// Who is at the other end of a connection on this machine: the user (a uid on Linux) or the
// desktop session (a session id on Windows) that owns the client's socket, as the system keeps it.
// The connector serves its own user only; the machine's router hands each connection to the
// connector of the user who made it. Any thread may call these: each asks the system afresh and
// keeps nothing, so the connections of several threads are looked up at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/socket.h"

namespace rw::platform {

// The owner that the connector compares: a Linux uid, a Windows session id.
using UserId = std::uint32_t;

// This process's own: its effective uid, or the session it runs in.
UserId OwnUser();
// This process's id.
std::uint32_t ThisProcess();

// The account name of user ("alice"; Windows: the account logged on in that session,
// "DOMAIN\\bob"); "" when the system does not say.
std::string UserName(UserId user);
// What a UserId is called where people read it: "UID" (Linux), "SESSION" (Windows).
std::string_view UserIdName();

// The owner of the client end of the loopback TCP connection whose server end is socket: the one
// socket whose local and remote endpoints are socket's remote and local ones, looked up by those
// exact endpoints (IPv4 or IPv6), then its owner (Linux: the socket's uid; Windows: the session of
// its owning process). An error when no such socket is found or its owner is unknown.
Result<UserId> ConnectionOwner(SocketHandle socket);

}  // namespace rw::platform
