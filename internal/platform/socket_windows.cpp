/*
 * Winsock side of the platform's socket calls: it accepts connections, names their two ends, waits
 * for input, sends a last reply and closes. Handles arrive as SocketHandle and are cast to SOCKET
 * for each call. An address travels from getsockname or getpeername through ReadTcpEnd, which
 * reduces it to a TcpEnd, to TcpEndText, which writes it out. A failed Winsock call that is
 * reported becomes an OsError built from WSAGetLastError.
 */
#include "platform/socket_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "platform/socket.h"
#include "platform/util_windows.h"

namespace rw::platform {
namespace {

bool isMapped(const in6_addr& a) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

// The end of socket that getsockname (or, with peer, getpeername) reports, written out.
Result<SocketRemote> endOf(SocketHandle socket, bool peer) {
  const SOCKET s = static_cast<SOCKET>(socket);
  sockaddr_storage ss{};
  int len = sizeof ss;
  const int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) {
    // Read before the message is built, since later system calls may replace the thread's last
    // error.
    const DWORD err = static_cast<DWORD>(::WSAGetLastError());
    return std::unexpected(
        peer ? win::OsError("find the address at the other end of", "the connection", err)
             : win::OsError("find the local address of", "the socket", err));
  }
  Result<win::TcpEnd> end = win::ReadTcpEnd(ss);
  if (!end) return std::unexpected(end.error());
  return SocketRemote{win::TcpEndText(*end), ss.ss_family == AF_INET6};
}

}  // namespace

namespace win {

Result<TcpEnd> ReadTcpEnd(const sockaddr_storage& ss) {
  TcpEnd end;
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    end.family = AF_INET;
    end.v4 = sin.sin_addr;
    end.port = sin.sin_port;
  } else if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    end.port = sin6.sin6_port;
    if (isMapped(sin6.sin6_addr)) {
      end.family = AF_INET;
      // The IPv4 address is the last 4 of the 16 bytes, already in network order, so it is copied
      // without a swap.
      std::memcpy(&end.v4, sin6.sin6_addr.s6_addr + 12, sizeof end.v4);
    } else {
      end.family = AF_INET6;
      end.v6 = sin6.sin6_addr;
    }
  } else {
    return Fail("not a TCP/IP socket (address family " + std::to_string(ss.ss_family) + ")");
  }
  return end;
}

std::string TcpEndText(const TcpEnd& end) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (end.family == AF_INET) {
    ::inet_ntop(AF_INET, &end.v4, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(::ntohs(end.port));
  }
  ::inet_ntop(AF_INET6, &end.v6, buf, sizeof buf);
  // Brackets keep the address's own colons apart from the one before the port.
  return "[" + std::string(buf) + "]:" + std::to_string(::ntohs(end.port));
}

}  // namespace win

Result<SocketHandle> AcceptConnection(SocketHandle listener) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int err = ::WSAGetLastError();
    // ErrorCode has no case for WSAEWOULDBLOCK, so the portable code is made here, letting a
    // caller tell an empty queue from a real failure.
    if (err == WSAEWOULDBLOCK) {
      return Fail("accept: no connection waits",
                  std::make_error_code(std::errc::operation_would_block));
    }
    return std::unexpected(win::OsError("accept", "a connection", static_cast<DWORD>(err)));
  }
  // An accepted socket takes the listener's non-blocking mode, and its event (ListenWait), which
  // must be let go of before blocking mode can be set; the connection's thread blocks.
  ::WSAEventSelect(s, nullptr, 0);
  u_long blocking = 0;
  ::ioctlsocket(s, FIONBIO, &blocking);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // The caller now owns the socket and ends it with CloseSocket.
  return static_cast<SocketHandle>(s);
}

Result<SocketRemote> RemoteOf(SocketHandle socket) {
  return endOf(socket, true);
}

Result<SocketRemote> LocalOf(SocketHandle socket) {
  return endOf(socket, false);
}

Result<bool> WaitReadable(SocketHandle socket, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  // A timeout of 0 only looks, and a negative one waits without limit.
  const int n = ::WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
  if (n == SOCKET_ERROR) {
    return std::unexpected(
        win::OsError("wait for", "the connection", static_cast<DWORD>(::WSAGetLastError())));
  }
  // A hang-up or socket error also counts as an event, so true means that a read would not wait,
  // not that bytes are there. A timeout gives false.
  return n > 0;
}

void SayAndEnd(SocketHandle socket, std::string_view reply) {
  const SOCKET s = static_cast<SOCKET>(socket);
  // The socket is closed next: no need to make it blocking again.
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  ::send(s, reply.data(), static_cast<int>(reply.size()), 0);
  ::shutdown(s, SD_SEND);
  // What has arrived, a request head at most: a client that keeps sending is not waited for.
  char sink[4096];
  // Unread input at close can make Windows reset the connection and lose the reply, so it is
  // drained first. At most 16 * 4096 = 65536 bytes are read; an empty buffer, the peer's close or
  // an error stops it sooner.
  for (int i = 0; i < 16 && ::recv(s, sink, sizeof sink, 0) > 0; ++i) {
  }
}

Result<> ClaimAddressAlone(SocketHandle socket) {
  BOOL on = TRUE;
  // Must come before bind to have effect; afterwards no other socket can bind the same address and
  // port, even with SO_REUSEADDR.
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return std::unexpected(win::OsError("claim", "the address alone (SO_EXCLUSIVEADDRUSE)",
                                        static_cast<DWORD>(::WSAGetLastError())));
  }
  return {};
}

void CloseSocket(SocketHandle socket) {
  ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace rw::platform
