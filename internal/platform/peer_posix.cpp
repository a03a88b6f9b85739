#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/peer.h"
#include "platform/posix_io.h"
#include "platform/sock_diag_posix.h"

namespace rw::platform {
namespace {

using posix::InetAddress;
using posix::ReadInetAddress;

Error ownerError(std::string reason, std::error_code code = {}) {
  return Error("find the connection's owner: " + reason, code);
}

Error systemError(std::string_view op, int err) {
  return posix::ErrnoError("find the connection's owner: " + std::string(op), err);
}

}  // namespace

std::uint32_t ThisProcess() {
  return static_cast<std::uint32_t>(::getpid());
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
  InetAddress ours, theirs;
  if (!ReadInetAddress(local, ours) || !ReadInetAddress(remote, theirs) ||
      ours.family != theirs.family) {
    return Fail("find the connection's owner: not a TCP connection on this machine");
  }

  // One exact lookup (no dump of the table): the client's socket is the one whose source is our
  // remote end and whose destination is our local end.
  inet_diag_req_v2 req{};
  req.sdiag_family = static_cast<__u8>(theirs.family);
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = ~0u;
  req.id.idiag_sport = theirs.port;
  req.id.idiag_dport = ours.port;
  std::memcpy(req.id.idiag_src, theirs.words.data(), sizeof req.id.idiag_src);
  std::memcpy(req.id.idiag_dst, ours.words.data(), sizeof req.id.idiag_dst);
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  std::optional<Result<UserId>> owner;
  const Result<> asked =
      posix::SockDiagQuery(req, false, "find the connection's owner", [&](const nlmsghdr& h) {
        if (h.nlmsg_type == NLMSG_ERROR) {
          const int err = posix::SockDiagError(h);
          owner = err == -ENOENT ? std::unexpected(ownerError("no client socket found"))
                                 : std::unexpected(systemError("sock_diag", -err));
          return false;
        }
        if (const inet_diag_msg* msg = posix::SockDiagMessage(h)) {
          // Only the socket asked for: the kernel answers an exact lookup with that one or none.
          if (msg->id.idiag_sport != theirs.port || msg->id.idiag_dport != ours.port) {
            owner = std::unexpected(ownerError("the system answered for another socket"));
          } else {
            owner = static_cast<UserId>(msg->idiag_uid);
          }
          return false;
        }
        return true;
      });
  if (!asked) return std::unexpected(asked.error());
  if (!owner) return std::unexpected(ownerError("no answer from the system"));
  return *owner;
}

}  // namespace rw::platform
