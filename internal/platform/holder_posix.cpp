// Who holds a listening address, on Linux: the kernel's socket diagnostics list the TCP sockets
// that listen on the port, with the uid and the inode of each; the process is one whose descriptor
// table (/proc/<pid>/fd) holds that inode. Root sees every process's table; another user only its
// own processes', so the process of another user's socket stays unknown.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/rtnetlink.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/holder.h"
#include "platform/holder_address.h"
#include "platform/posix_io.h"
#include "platform/sock_diag_posix.h"

namespace rw::platform {
namespace {

using posix::InetAddress;

// A listening socket as the kernel lists it.
struct Listener {
  InetAddress local;
  std::optional<bool> v6only;  // IPv6 sockets only, when the kernel says
  uid_t uid = 0;
  ino_t inode = 0;
};

// "127.0.0.1:8787" or "[::1]:8787"; an IPv4-mapped IPv6 address as the IPv4 address it carries.
std::optional<InetAddress> parseAddress(std::string_view address) {
  const auto split = SplitAddress(address);
  if (!split) return std::nullopt;
  const std::string& host = split->host;
  const std::uint16_t number = split->port;
  sockaddr_storage ss{};
  if (split->v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(number);
    if (::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) return std::nullopt;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(number);
    if (::inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) return std::nullopt;
  }
  InetAddress out;
  if (!posix::ReadInetAddress(ss, out)) return std::nullopt;
  return out;
}

// The sockets of family that listen on port.
Result<std::vector<Listener>> listenersOn(int family, __be16 port, const std::string& context) {
  inet_diag_req_v2 req{};
  req.sdiag_family = static_cast<__u8>(family);
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = 1u << TCP_LISTEN;
  req.id.idiag_sport = port;  // the kernel lists only the listeners on this port
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  std::vector<Listener> found;
  std::optional<Error> refused;
  const Result<> asked = posix::SockDiagQuery(req, true, context, [&](const nlmsghdr& h) {
    if (h.nlmsg_type == NLMSG_ERROR) {
      refused = posix::ErrnoError(context + ": sock_diag", -posix::SockDiagError(h));
      return false;
    }
    const inet_diag_msg* msg = posix::SockDiagMessage(h);
    if (!msg || msg->idiag_family != family || msg->idiag_state != TCP_LISTEN ||
        msg->id.idiag_sport != port) {
      return true;
    }
    Listener l;
    l.local.family = msg->idiag_family;
    l.local.port = msg->id.idiag_sport;
    std::memcpy(l.local.words.data(), msg->id.idiag_src, sizeof msg->id.idiag_src);
    l.uid = msg->idiag_uid;
    l.inode = msg->idiag_inode;
    // The attributes after the message: the kernel adds whether an IPv6 listener takes IPv6
    // alone.
    int left = static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(msg) +
                                                   NLMSG_ALIGN(sizeof(inet_diag_msg)));
         RTA_OK(a, left); a = RTA_NEXT(a, left)) {
      if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
        l.v6only = *static_cast<const __u8*>(RTA_DATA(a)) != 0;
      }
    }
    found.push_back(l);
    return true;
  });
  if (!asked) return std::unexpected(asked.error());
  if (refused) return std::unexpected(*refused);
  return found;
}

bool isAny(const InetAddress& a) {
  return a.words == std::array<__be32, 4>{};
}

// How well l holds wanted, best first; nullopt when it does not. An IPv6 socket bound to the
// IPv4-mapped form of an address, or to [::] without taking IPv6 alone, accepts IPv4 too.
std::optional<int> rank(const Listener& l, const InetAddress& wanted) {
  if (l.local.family == wanted.family) {
    if (l.local.words == wanted.words) return 0;
    if (isAny(l.local)) return 2;
    return std::nullopt;
  }
  if (wanted.family != AF_INET || l.local.family != AF_INET6) return std::nullopt;
  const std::array<__be32, 4> mapped{0, 0, htonl(0xFFFF), wanted.words[0]};
  if (l.local.words == mapped) return 1;
  if (isAny(l.local) && l.v6only != true) return 3;
  return std::nullopt;
}

// A process with a descriptor of the socket whose inode is inode; nullopt when none is found
// among the processes whose descriptors this process may see.
std::optional<pid_t> processHolding(ino_t inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<pid_t> holder;
  while (!holder) {
    const dirent* e = ::readdir(proc);
    if (!e) break;
    pid_t pid = 0;
    const std::string_view name = e->d_name;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    DIR* fds = ::opendir(("/proc/" + std::string(name) + "/fd").c_str());
    if (!fds) continue;  // gone, or not ours to see
    while (const dirent* f = ::readdir(fds)) {
      char link[64];
      const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, link, sizeof link);
      if (n == static_cast<ssize_t>(target.size()) &&
          target.compare(0, target.size(), link, n) == 0) {
        holder = pid;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return holder;
}

// The name that the kernel keeps for process pid; "" when it cannot be read.
std::string processName(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = posix::OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return {};
  std::string name(buf, static_cast<std::size_t>(n));
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

}  // namespace

std::string UserName(UserId uid) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int err = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return err == 0 && found && found->pw_name ? std::string(found->pw_name) : std::string();
  }
}

std::string_view UserIdName() {
  return "UID";
}

Result<AddressHolder> HolderOf(std::string_view address) {
  const std::string context = "find who holds " + std::string(address);
  const std::optional<InetAddress> wanted = parseAddress(address);
  if (!wanted) return Fail(context + ": not an IP address and port");

  std::optional<Listener> best;
  int bestRank = 0;
  const auto consider = [&](const std::vector<Listener>& listeners) {
    for (const Listener& l : listeners) {
      const std::optional<int> r = rank(l, *wanted);
      if (r && (!best || *r < bestRank)) {
        best = l;
        bestRank = *r;
      }
    }
  };
  Result<std::vector<Listener>> same = listenersOn(wanted->family, wanted->port, context);
  if (!same) return std::unexpected(same.error());
  consider(*same);
  // An IPv6 socket may hold an IPv4 address; only an exact IPv4 match makes asking needless.
  if (wanted->family == AF_INET && (!best || bestRank > 0)) {
    Result<std::vector<Listener>> v6 = listenersOn(AF_INET6, wanted->port, context);
    if (!v6) return std::unexpected(v6.error());
    consider(*v6);
  }
  if (!best) return Fail(context + ": nothing listens there");

  AddressHolder h;
  h.user = static_cast<UserId>(best->uid);
  h.userName = UserName(static_cast<UserId>(best->uid));
  if (best->inode != 0) {
    if (const std::optional<pid_t> pid = processHolding(best->inode)) {
      h.process = static_cast<std::uint32_t>(*pid);
      h.processName = processName(*pid);
    }
  }
  return h;
}

}  // namespace rw::platform
