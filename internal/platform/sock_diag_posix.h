// Linux only, inside the platform layer: TCP sockets looked up in the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, inet_diag), as the owner of a connection (peer_posix.cpp) and
// the holder of a listening address (holder_posix.cpp) need them. Each query has a netlink socket
// of its own, so any thread may query, and queries on different threads never wait for each other.
#pragma once

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "platform/posix_io.h"

namespace rw::platform::posix {

// A socket address as inet_diag wants it: the family, the port and the address words, each in
// network byte order; an IPv4-mapped IPv6 address taken as the IPv4 address it carries, since the
// socket at the other end is then an IPv4 one.
struct InetAddress {
  int family = 0;
  __be16 port = 0;
  std::array<__be32, 4> words{};
};

inline bool ReadInetAddress(const sockaddr_storage& ss, InetAddress& out) {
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

// Sends req to the kernel and hands each message of its answer to each (NLMSG_ERROR messages
// included), until each returns false; then, for a dump, until the kernel's NLMSG_DONE, and for a
// single lookup, after the first datagram. A failed system call is "<context>: sock_diag <step>:
// <reason>".
inline Result<> SockDiagQuery(const inet_diag_req_v2& req, bool dump, std::string_view context,
                              const std::function<bool(const nlmsghdr&)>& each) {
  const auto failed = [&](std::string_view step, int err) {
    return std::unexpected(
        ErrnoError(std::string(context) + ": sock_diag " + std::string(step), err));
  };
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } request{};
  request.nlh.nlmsg_len = sizeof request;
  request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  request.req = req;

  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return failed("socket", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } const closer{nl};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return failed("send", errno);

  // A dump's datagrams grow to the size of the buffer that the first read offered, at most 32 KiB.
  std::vector<char> reply(32 * 1024);
  for (;;) {
    ssize_t got;
    do {
      got = ::recv(nl, reply.data(), reply.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return failed("receive", errno);
    if (got == 0) return {};
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(h, got);
         h = NLMSG_NEXT(h, got)) {
      if (h->nlmsg_type == NLMSG_DONE || !each(*h)) return {};
    }
    if (!dump) return {};
  }
}

// The error that an NLMSG_ERROR message carries: a negative errno.
inline int SockDiagError(const nlmsghdr& h) {
  return static_cast<const nlmsgerr*>(NLMSG_DATA(&h))->error;
}

// The inet_diag message that h carries, or nullptr when it carries none.
inline const inet_diag_msg* SockDiagMessage(const nlmsghdr& h) {
  if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return nullptr;
  }
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
}

}  // namespace rw::platform::posix
