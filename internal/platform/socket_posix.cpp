#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "platform/posix_io.h"
#include "platform/sock_diag_posix.h"
#include "platform/socket.h"

namespace rw::platform {
namespace {

using posix::InetAddress;
using posix::ReadInetAddress;

Result<SocketRemote> endText(const sockaddr_storage& ss, std::string_view op) {
  InetAddress a;
  if (!ReadInetAddress(ss, a)) return Fail(std::string(op) + ": not an internet address");
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.family, a.words.data(), text, sizeof text);
  SocketRemote r;
  r.v6 = ss.ss_family == AF_INET6;
  // Appended piece by piece into the one string: the temporaries of "[" + text + "]" are what
  // GCC 12 takes for overlapping copies once it inlines them (-Wrestrict).
  const bool bracketed = a.family == AF_INET6;
  if (bracketed) r.address += '[';
  r.address += text;
  if (bracketed) r.address += ']';
  r.address += ':';
  r.address += std::to_string(ntohs(a.port));
  return r;
}

// The end of socket that getsockname (or, with peer, getpeername) reports, written out.
Result<SocketRemote> endOf(SocketHandle socket, bool peer) {
  const int fd = static_cast<int>(socket);
  const std::string_view op = peer ? "getpeername" : "getsockname";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return std::unexpected(posix::ErrnoError(op, errno));
  return endText(ss, op);
}

}  // namespace

Result<SocketHandle> AcceptConnection(SocketHandle listener) {
  for (;;) {
    const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return static_cast<SocketHandle>(fd);
    if (errno == EINTR) continue;
    return std::unexpected(posix::ErrnoError("accept", errno == EWOULDBLOCK ? EAGAIN : errno));
  }
}

Result<SocketRemote> RemoteOf(SocketHandle socket) {
  return endOf(socket, true);
}

Result<SocketRemote> LocalOf(SocketHandle socket) {
  return endOf(socket, false);
}

Result<bool> WaitReadable(SocketHandle socket, std::chrono::milliseconds timeout) {
  pollfd p{static_cast<int>(socket), POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (n < 0 && errno != EINTR) {
    return std::unexpected(posix::ErrnoError("poll", errno));
  }
  return n > 0;
}

void SayAndEnd(SocketHandle socket, std::string_view reply) {
  const int fd = static_cast<int>(socket);
  ssize_t n;
  do {
    n = ::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  ::shutdown(fd, SHUT_WR);
  // What has arrived, a request head at most: a client that keeps sending is not waited for.
  std::array<char, 4096> sink;
  for (int i = 0; i < 16 && ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i) {
  }
}

Result<> ClaimAddressAlone(SocketHandle) {
  return {};  // a listening address is never shared with another user's socket here
}

void CloseSocket(SocketHandle socket) {
  ::close(static_cast<int>(socket));
}

}  // namespace rw::platform
