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

// The two ends of a connection as inet_diag takes them: this process's end and the client's.
struct Ends {
  InetAddress ours, theirs;
};

Result<Ends> endsOf(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::unexpected(systemError("getsockname", errno));
  }
  len = sizeof remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0) {
    return std::unexpected(systemError("getpeername", errno));
  }
  Ends ends;
  if (!ReadInetAddress(local, ends.ours) || !ReadInetAddress(remote, ends.theirs) ||
      ends.ours.family != ends.theirs.family) {
    return Fail("find the connection's owner: not a TCP connection on this machine");
  }
  return ends;
}

// One exact lookup (no dump of the table): the client's socket is the one whose source is our
// remote end and whose destination is our local end.
inet_diag_req_v2 clientLookup(const Ends& ends) {
  inet_diag_req_v2 req{};
  req.sdiag_family = static_cast<__u8>(ends.theirs.family);
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = ~0u;
  req.id.idiag_sport = ends.theirs.port;
  req.id.idiag_dport = ends.ours.port;
  std::memcpy(req.id.idiag_src, ends.theirs.words.data(), sizeof req.id.idiag_src);
  std::memcpy(req.id.idiag_dst, ends.ours.words.data(), sizeof req.id.idiag_dst);
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return req;
}

// What the kernel answers an exact lookup with: the socket found, or else the errno it gave.
struct Answer {
  std::optional<inet_diag_msg> socket;
  int err = 0;
};

// Sends the lookup and keeps the first message of the answer that says something.
Result<Answer> ask(const inet_diag_req_v2& req) {
  std::optional<Answer> answer;
  const Result<> asked =
      posix::SockDiagQuery(req, false, "find the connection's owner", [&](const nlmsghdr& h) {
        if (h.nlmsg_type == NLMSG_ERROR) {
          answer = Answer{std::nullopt, -posix::SockDiagError(h)};
          return false;
        }
        if (const inet_diag_msg* msg = posix::SockDiagMessage(h)) {
          answer = Answer{*msg, 0};
          return false;
        }
        return true;
      });
  if (!asked) return std::unexpected(asked.error());
  if (!answer) return std::unexpected(ownerError("no answer from the system"));
  return *answer;
}

// The owner that the answer names, as long as it is the socket asked for: the kernel answers an
// exact lookup with that one or none.
Result<UserId> ownerIn(const Answer& answer, const Ends& ends) {
  if (!answer.socket) {
    return std::unexpected(answer.err == ENOENT ? ownerError("no client socket found")
                                                : systemError("sock_diag", answer.err));
  }
  const auto& id = answer.socket->id;
  if (id.idiag_sport != ends.theirs.port || id.idiag_dport != ends.ours.port) {
    return std::unexpected(ownerError("the system answered for another socket"));
  }
  return static_cast<UserId>(answer.socket->idiag_uid);
}

}  // namespace

std::uint32_t ThisProcess() {
  return static_cast<std::uint32_t>(::getpid());
}

UserId OwnUser() {
  return static_cast<UserId>(::geteuid());
}

Result<UserId> ConnectionOwner(SocketHandle socket) {
  const Result<Ends> ends = endsOf(static_cast<int>(socket));
  if (!ends) return std::unexpected(ends.error());
  const Result<Answer> answer = ask(clientLookup(*ends));
  if (!answer) return std::unexpected(answer.error());
  return ownerIn(*answer, *ends);
}

}  // namespace rw::platform
