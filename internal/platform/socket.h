// The few socket operations that the HTTP server, the router and the hand-over share on both
// systems: taking a connection off a listening socket, the addresses of its ends, waiting for it
// to be readable, the last words on a connection turned away, and closing this process's handle.
// Each call works on the socket it is given and keeps nothing of its own, so any thread may call
// them. A socket's reads and writes still belong to one thread at a time, and a socket is closed
// once no other thread uses it: the system may give its number to the next socket at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace rw::platform {

// A socket as the system knows it: a descriptor on Linux, a SOCKET on Windows.
using SocketHandle = std::uintptr_t;

// The next connection waiting on the listening socket listener, taken without waiting (listener
// is non-blocking): an error with code std::errc::operation_would_block when none waits. The new
// handle is in blocking mode, not inherited by programs that the process starts, and tied to no
// completion port or event loop, so that it can still be handed to another process.
Result<SocketHandle> AcceptConnection(SocketHandle listener);

// The remote end of a connected TCP socket.
struct SocketRemote {
  std::string address;  // "127.0.0.1:8787" or "[::1]:8787"; an IPv4-mapped address as IPv4
  bool v6 = false;      // whether the socket itself is an IPv6 one
};
Result<SocketRemote> RemoteOf(SocketHandle socket);
// The local end of a TCP socket, listening or connected, written the same way.
Result<SocketRemote> LocalOf(SocketHandle socket);

// Whether something can be read from socket (bytes, or the end of the stream) within timeout.
Result<bool> WaitReadable(SocketHandle socket, std::chrono::milliseconds timeout);

// The last words on a connection that is to be closed unread: sends reply without waiting (a
// new connection's send buffer takes a short reply whole; what does not fit is dropped), ends
// sending, and reads away what the client has sent so far, so that closing the socket then sends
// the client no reset before it has read the reply. The caller still closes the socket.
void SayAndEnd(SocketHandle socket, std::string_view reply);

// Before bind: no other socket may bind socket's address while it holds it, whatever options that
// one sets (Windows' SO_EXCLUSIVEADDRUSE; elsewhere the system's rules give that already).
Result<> ClaimAddressAlone(SocketHandle socket);

// Closes this process's handle of a socket. Another process's handle of the same connection keeps
// it open.
void CloseSocket(SocketHandle socket);

}  // namespace rw::platform
