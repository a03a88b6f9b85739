#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/peer.h"
#include "platform/posix_io.h"

namespace rw::platform {
namespace {

// A socket address as inet_diag wants it: the family, the port and the address words, each in
// network byte order; an IPv4-mapped IPv6 address taken as the IPv4 address it carries, since the
// client's socket is then an IPv4 one.
struct Address {
  int family = 0;
  __be16 port = 0;
  std::array<__be32, 4> words{};
};

bool readAddress(const sockaddr_storage& ss, Address& out) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    out.family = AF_INET;
    out.port = in.sin_port;
    out.words[0] = in.sin_addr.s_addr;
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    out.port = in6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      out.family = AF_INET;
      std::memcpy(&out.words[0], &in6.sin6_addr.s6_addr[12], 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.words.data(), in6.sin6_addr.s6_addr, 16);
    }
    return true;
  }
  return false;
}

Error ownerError(std::string reason, std::error_code code = {}) {
  return Error("find the connection's owner: " + reason, code);
}

Error systemError(std::string_view op, int err) {
  return posix::ErrnoError("find the connection's owner: " + std::string(op), err);
}

Result<SocketRemote> endText(const sockaddr_storage& ss, std::string_view op) {
  Address a;
  if (!readAddress(ss, a)) return Fail(std::string(op) + ": not an internet address");
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.family, a.words.data(), text, sizeof text);
  SocketRemote r;
  r.v6 = ss.ss_family == AF_INET6;
  r.address = a.family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
  r.address += ":" + std::to_string(ntohs(a.port));
  return r;
}

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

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
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected(posix::ErrnoError("getpeername", errno));
  }
  return endText(ss, "getpeername");
}

Result<SocketRemote> LocalOf(SocketHandle socket) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected(posix::ErrnoError("getsockname", errno));
  }
  return endText(ss, "getsockname");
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

UserId OwnUser() {
  return static_cast<UserId>(::geteuid());
}

Result<UserId> ConnectionOwner(SocketHandle socket) {
  const int fd = static_cast<int>(socket);
  sockaddr_storage local{}, remote{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::unexpected(systemError("getsockname", errno));
  }
  len = sizeof remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0) {
    return std::unexpected(systemError("getpeername", errno));
  }
  Address ours, theirs;
  if (!readAddress(local, ours) || !readAddress(remote, theirs) || ours.family != theirs.family) {
    return Fail("find the connection's owner: not a TCP connection on this machine");
  }

  // One exact lookup (no dump of the table): the client's socket is the one whose source is our
  // remote end and whose destination is our local end.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } request{};
  request.nlh.nlmsg_len = sizeof request;
  request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.nlh.nlmsg_flags = NLM_F_REQUEST;
  request.req.sdiag_family = static_cast<__u8>(theirs.family);
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = ~0u;
  request.req.id.idiag_sport = theirs.port;
  request.req.id.idiag_dport = ours.port;
  std::memcpy(request.req.id.idiag_src, theirs.words.data(), sizeof request.req.id.idiag_src);
  std::memcpy(request.req.id.idiag_dst, ours.words.data(), sizeof request.req.id.idiag_dst);
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // A socket of its own for each lookup: no descriptor is held between connections, and lookups
  // on different threads never wait for each other.
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::unexpected(systemError("sock_diag socket", errno));
  const Closer closer{nl};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(systemError("sock_diag send", errno));

  alignas(nlmsghdr) std::array<char, 8192> reply;
  ssize_t got;
  do {
    got = ::recv(nl, reply.data(), reply.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(systemError("sock_diag receive", errno));
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(h, got);
       h = NLMSG_NEXT(h, got)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (err->error == -ENOENT) return std::unexpected(ownerError("no client socket found"));
      return std::unexpected(systemError("sock_diag", -err->error));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Only the socket asked for: the kernel answers an exact lookup with that one or none.
      if (msg->id.idiag_sport != theirs.port || msg->id.idiag_dport != ours.port) {
        return std::unexpected(ownerError("the system answered for another socket"));
      }
      return static_cast<UserId>(msg->idiag_uid);
    }
  }
  return std::unexpected(ownerError("no answer from the system"));
}

}  // namespace rw::platform
