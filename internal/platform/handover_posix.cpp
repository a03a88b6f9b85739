#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/handover.h"
#include "platform/posix_io.h"

namespace rw::platform {
namespace {

constexpr std::string_view kDefaultEndpoint = "/run/ringward/router.sock";

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail("router endpoint " + path + ": not a usable socket path",
                std::make_error_code(std::errc::invalid_argument));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Why path cannot be trusted as made by the machine's administrator, or empty when it can:
// owned by root and, for a folder, writable by nobody else.
std::string untrusted(const std::string& path, const struct stat& st, bool folder) {
  if (st.st_uid != 0) {
    return path + " belongs to uid " + std::to_string(st.st_uid) + ", not root";
  }
  if (folder && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return path + " may be written by users other than root";
  }
  return {};
}

}  // namespace

struct Channel::Impl {
  int fd = -1;
  ~Impl() { closeFd(fd); }

  Result<ucred> credentials() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return std::unexpected(posix::OSError("getsockopt SO_PEERCRED", "router channel", errno));
    }
    return cred;
  }

  // One byte and, when the other end sent one with it, a descriptor (-1 if none); 0 bytes at
  // the end of the stream.
  Result<ssize_t> receive(char& byte, int& passed) {
    passed = -1;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
      n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Fail("receive from router channel: nothing came within the time allowed",
                  std::make_error_code(std::errc::timed_out));
    }
    if (n < 0) return std::unexpected(posix::OSError("receive from", "router channel", errno));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len == CMSG_LEN(sizeof(int))) {
        std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
      }
    }
    // Out of descriptors, the system drops what was sent along: that one connection is lost, the
    // channel goes on.
    if (msg.msg_flags & MSG_CTRUNC) closeFd(passed);
    return n;
  }
};

Channel::Channel() = default;
Channel::Channel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;
Channel::~Channel() = default;

Result<UserId> Channel::PeerUser() const {
  auto cred = impl_->credentials();
  if (!cred) return std::unexpected(cred.error());
  return static_cast<UserId>(cred->uid);
}

Result<std::uint32_t> Channel::PeerProcess() const {
  auto cred = impl_->credentials();
  if (!cred) return std::unexpected(cred.error());
  return static_cast<std::uint32_t>(cred->pid);
}

Result<> Channel::WriteLine(std::string_view line) {
  std::string data(line);
  data += '\n';
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::send(impl_->fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(posix::OSError("send to", "router channel", errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> Channel::ReadLine(std::size_t max) {
  // A byte at a time: a descriptor sent after the line must not be read along with it.
  std::string line;
  for (;;) {
    char byte;
    int passed;
    auto n = impl_->receive(byte, passed);
    if (!n) return std::unexpected(n.error());
    closeFd(passed);  // none is expected inside a line
    if (*n == 0) {
      return Fail("router channel: closed by the other end",
                  std::make_error_code(std::errc::connection_reset));
    }
    if (byte == '\n') return line;
    if (line.size() >= max) return Fail("router channel: line too long");
    line += byte;
  }
}

Result<> Channel::SetReadTimeout(std::chrono::milliseconds timeout) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  const timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  if (::setsockopt(impl_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(posix::OSError("setsockopt SO_RCVTIMEO", "router channel", errno));
  }
  return {};
}

Result<> Channel::SendSocket(SocketHandle socket) {
  const int passed = static_cast<int>(socket);
  char byte = 'C';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
  ssize_t n;
  // Never waits: a connector that takes nothing must not hold the router up.
  do {
    n = ::sendmsg(impl_->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return std::unexpected(posix::OSError("send to", "router channel", errno));
  return {};
}

Result<bool> Channel::PeerIsAdministrator() const {
  auto user = PeerUser();
  if (!user) return std::unexpected(user.error());
  return *user == 0;
}

// A notice is the byte 'N', the line and its line feed; a connection the byte 'C' with its
// descriptor. Bytes of anything else are skipped, as connectors of the first protocol skip
// notices.
Result<> Channel::SendNotice(std::string_view line) {
  if (line.size() > kMaxNotice || line.find('\n') != std::string_view::npos) {
    return Fail("router channel: not a notice: " + std::string(line.substr(0, kMaxNotice)),
                std::make_error_code(std::errc::invalid_argument));
  }
  std::string data = "N";
  data += line;
  data += '\n';
  // Never waits: a connector that takes nothing must not hold the router up.
  ssize_t n;
  do {
    n = ::send(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(data.size())) {
    return std::unexpected(posix::OSError("send to", "router channel", n < 0 ? errno : EAGAIN));
  }
  return {};
}

Result<Channel::Delivery> Channel::Receive() {
  for (;;) {
    char byte;
    int passed;
    auto n = impl_->receive(byte, passed);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      return Fail("router channel: closed by the other end",
                  std::make_error_code(std::errc::connection_reset));
    }
    if (passed >= 0) return Delivery{static_cast<SocketHandle>(passed), {}};
    if (byte != 'N') continue;
    auto line = ReadLine(kMaxNotice);
    if (!line) return std::unexpected(line.error());
    return Delivery{std::nullopt, std::move(*line)};
  }
}

Result<SocketHandle> Channel::PassOn() const {
  if (!impl_ || impl_->fd < 0) {
    return Fail("router channel: closed", std::make_error_code(std::errc::bad_file_descriptor));
  }
  return static_cast<SocketHandle>(impl_->fd);
}

Result<Channel> Channel::FromPassed(std::string_view text) {
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 0) {
    return Fail("router channel passed on: not a descriptor: " + std::string(text),
                std::make_error_code(std::errc::invalid_argument));
  }
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  socklen_t dlen = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &dlen) != 0 || type != SOCK_STREAM ||
      domain != AF_UNIX) {
    return Fail(
        "router channel passed on: descriptor " + std::string(text) + " is no Unix stream socket",
        std::make_error_code(std::errc::invalid_argument));
  }
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(posix::OSError("close on exec", "router channel", errno));
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return Channel(std::move(impl));
}

Result<SocketHandle> Channel::ReceiveSocket() {
  for (;;) {
    auto got = Receive();
    if (!got) return std::unexpected(got.error());
    if (got->socket) return *got->socket;
  }
}

void Channel::Shutdown() {
  if (impl_ && impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
}

std::string RouterEndpoint() {
  const char* named = std::getenv("RINGWARD_ROUTER_ENDPOINT");
  return named && *named ? std::string(named) : std::string(kDefaultEndpoint);
}

// Accept waits on the listening socket and on a pipe that Close writes to. Shutting the socket
// down would wake it too, but a socket that the service manager keeps must go on listening.
struct Endpoint::Impl {
  int fd = -1;
  int wake[2] = {-1, -1};
  std::string path;
  bool made = false;  // by Create, which removes the file on Close
  std::atomic<bool> closed{false};
  ~Impl() {
    closeFd(fd);
    closeFd(wake[0]);
    closeFd(wake[1]);
  }
};

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;
Endpoint::~Endpoint() {
  if (impl_) Close();
}

Result<Endpoint> Endpoint::Create(const std::string& name) {
  auto addr = unixAddress(name);
  if (!addr) return std::unexpected(addr.error());
  const std::filesystem::path folder = std::filesystem::path(name).parent_path();
  if (!folder.empty() && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(posix::OSError("mkdir", folder, errno));
  }

  auto impl = std::make_unique<Impl>();
  impl->path = name;
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(posix::OSError("pipe2", name, errno));
  }
  impl->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->fd < 0) return std::unexpected(posix::OSError("socket", name, errno));

  struct stat st;
  if (::lstat(name.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Fail("router endpoint " + name + ": exists and is not a socket",
                  std::make_error_code(std::errc::file_exists));
    }
    // A router that still listens there keeps its endpoint; one that is gone left it behind.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answered = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&*addr),
                                                  sizeof *addr) == 0;
    closeFd(probe);
    if (answered) {
      return Fail("router endpoint " + name + ": another router already runs there",
                  std::make_error_code(std::errc::address_in_use));
    }
  }
  // Made listening under another name, then put in place of the one left behind at once: a
  // connector finds either nothing that answers or a router that does, never a socket that is
  // not listening yet, and a watch of the folder sees it come when it can be used.
  const std::string making = name + ".new";
  auto makingAddr = unixAddress(making);
  if (!makingAddr) return std::unexpected(makingAddr.error());
  ::unlink(making.c_str());
  if (::bind(impl->fd, reinterpret_cast<const sockaddr*>(&*makingAddr), sizeof *makingAddr) != 0) {
    return std::unexpected(posix::OSError("bind", making, errno));
  }
  // Every user's connector connects; the folder's owner and mode are what it checks.
  if (::chmod(making.c_str(), 0666) != 0 || ::listen(impl->fd, 64) != 0 ||
      ::rename(making.c_str(), name.c_str()) != 0) {
    const int err = errno;
    ::unlink(making.c_str());
    return std::unexpected(posix::OSError("listen", name, err));
  }
  impl->made = true;
  return Endpoint(std::move(impl));
}

Result<Endpoint> Endpoint::FromListener(SocketHandle socket, const std::string& name) {
  auto impl = std::make_unique<Impl>();
  impl->fd = static_cast<int>(socket);
  impl->path = name;
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(posix::OSError("pipe2", name, errno));
  }
  // So that a connector gone between the wait and the accept leaves none to wait for. systemd
  // makes its sockets so already.
  const int flags = ::fcntl(impl->fd, F_GETFL);
  if (flags < 0 || ::fcntl(impl->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(posix::OSError("fcntl", name, errno));
  }
  return Endpoint(std::move(impl));
}

Result<Channel> Endpoint::Accept() {
  const auto closed = [&] {
    return Fail("router endpoint " + impl_->path + ": closed",
                std::make_error_code(std::errc::operation_canceled));
  };
  for (;;) {
    if (impl_->closed) return closed();
    pollfd waits[2] = {{impl_->fd, POLLIN, 0}, {impl_->wake[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
      return std::unexpected(posix::OSError("poll", impl_->path, errno));
    }
    if (impl_->closed) return closed();
    const int fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      auto channel = std::make_unique<Channel::Impl>();
      channel->fd = fd;
      return Channel(std::move(channel));
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      continue;
    }
    return std::unexpected(posix::OSError("accept", impl_->path, errno));
  }
}

void Endpoint::Close() {
  if (impl_->closed.exchange(true)) return;
  const char byte = 0;
  (void)!::write(impl_->wake[1], &byte, 1);
  if (impl_->made) ::unlink(impl_->path.c_str());
}

Result<Channel> ConnectEndpoint(const std::string& name) {
  auto addr = unixAddress(name);
  if (!addr) return std::unexpected(addr.error());
  const auto refuse = [&](const std::string& why) {
    return Fail("router endpoint " + name + " is not trusted: " + why,
                std::make_error_code(std::errc::permission_denied));
  };
  const std::string folder = std::filesystem::path(name).parent_path().string();
  struct stat st;
  if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0) {
    return std::unexpected(posix::OSError("stat", folder, errno));
  }
  if (auto why = untrusted(folder, st, true); !why.empty()) return refuse(why);
  if (::lstat(name.c_str(), &st) != 0) return std::unexpected(posix::OSError("stat", name, errno));
  if (!S_ISSOCK(st.st_mode)) return refuse(name + " is not a socket");
  if (auto why = untrusted(name, st, false); !why.empty()) return refuse(why);

  auto impl = std::make_unique<Channel::Impl>();
  impl->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return std::unexpected(posix::OSError("socket", name, errno));
  int rc;
  do {
    rc = ::connect(impl->fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(posix::OSError("connect", name, errno));
  auto cred = impl->credentials();
  if (!cred) return std::unexpected(cred.error());
  if (cred->uid != 0) {
    return refuse("the socket there was made to listen by uid " + std::to_string(cred->uid) +
                  ", not root");
  }
  return Channel(std::move(impl));
}

}  // namespace rw::platform
