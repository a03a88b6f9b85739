// Tests only, POSIX: what the tests of the modules that start programs share, a recording
// stand-in program (a shell script) and a temporary folder that puts it first in PATH; and what
// the tests of sockets share, loopback TCP connections made in the test's own process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "testing/env.h"
#include "testing/files.h"
#include "testing/wait.h"

namespace rw::platform::testing {

using rw::testing::Slurp;

// Writes an executable shell script at p that records, in the file named by $OUT (written whole,
// by rename), its arguments one per line in brackets, then "cwd=" its working folder, "stdout="
// where its standard output goes, its blocked-signal mask, and "leaked" when descriptor $FD is
// open. The mask is read by the shell itself, with built-ins: while it starts a child (grep, say),
// the shell blocks every signal for a moment, and the child could read that mask instead.
inline void WriteRecorder(const std::filesystem::path& p) {
  std::ofstream(p) << "#!/bin/sh\n"
                      "so=$(readlink /proc/$$/fd/1)\n"
                      "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
                      "  echo \"cwd=$(pwd)\"\n"
                      "  echo \"stdout=$so\"\n"
                      "  while IFS= read -r l; do\n"
                      "    case $l in SigBlk:*) printf '%s\\n' \"$l\" ;; esac\n"
                      "  done < /proc/$$/status\n"
                      "  if [ -e /proc/$$/fd/${FD:-999} ]; then echo leaked; fi\n"
                      "} > \"$OUT.part\"; mv \"$OUT.part\" \"$OUT\"\n";
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// A temporary folder with bin/ first in PATH and $OUT pointing at out.txt inside it; everything is
// put back on destruction.
class RecorderDir {
 public:
  explicit RecorderDir(const std::string& name) : dir_(name) {
    std::filesystem::create_directories(root() / "bin");
    std::filesystem::create_directories(root() / "work");
    env_.Set("PATH", (root() / "bin").string() + ":/usr/bin:/bin");
    env_.Set("OUT", out().string());
  }

  const std::filesystem::path& root() const { return dir_.root(); }
  // Sets (or removes) an environment variable until this folder goes.
  void SetEnv(const std::string& name, const std::optional<std::string>& value) {
    env_.Set(name, value);
  }
  std::filesystem::path out() const { return root() / "out.txt"; }

  // Waits (bounded) for the recorder to write its file and returns it.
  std::string Await() const {
    rw::testing::WaitUntil([&] { return std::filesystem::exists(out()); });
    return rw::testing::Slurp(out());
  }
  // The recorded arguments, without the lines after them.
  std::string Args() const {
    std::string got = Await();
    return got.substr(0, got.find("cwd="));
  }

 private:
  rw::testing::TempDir dir_;
  rw::testing::ScopedEnv
      env_;  // destroyed first: the variables are put back before the folder goes
};

// A TCP socket that listens on a loopback address at a port of the system's choice: family's own
// (127.0.0.1, ::1), or with mapped an IPv6 socket on 127.0.0.1 as an IPv4-mapped address, which
// IPv4 clients reach. fd() is -1 when the system has no such address (IPv6 turned off).
class LoopbackListener {
 public:
  explicit LoopbackListener(int family, bool mapped = false) {
    sockaddr_storage addr{};
    const socklen_t len = address(family, mapped, 0, addr);
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int v6only = 0;
    if (family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    socklen_t got = len;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &got) != 0) {
      ::close(std::exchange(fd_, -1));
      return;
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(addr).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }

  // A new client socket connected to the listener from clientFamily's loopback address (the
  // caller closes it); -1 when it cannot connect.
  int Connect(int clientFamily) const {
    if (fd_ < 0) return -1;
    sockaddr_storage addr{};
    const socklen_t len = address(clientFamily, false, port_, addr);
    const int client = ::socket(clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ::close(client);
      return -1;
    }
    return client;
  }

 private:
  static socklen_t address(int family, bool mapped, std::uint16_t port, sockaddr_storage& out) {
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(out);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in.sin_port = htons(port);
      return sizeof in;
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    if (mapped) {
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr);
    } else {
      in6.sin6_addr = in6addr_loopback;
    }
    return sizeof in6;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback TCP connection made in this process: the client's end and the server's, closed at
// the end of its life; both -1 when it could not be made.
struct LoopbackPair {
  int client = -1;
  int server = -1;

  LoopbackPair() = default;
  LoopbackPair(LoopbackPair&& o) noexcept
      : client(std::exchange(o.client, -1)), server(std::exchange(o.server, -1)) {}
  LoopbackPair& operator=(LoopbackPair&&) = delete;
  ~LoopbackPair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

// A connection to a listener of family from a client of clientFamily, by default the same: an
// IPv4 client reaches an IPv6 listener through the IPv4-mapped address.
inline LoopbackPair ConnectLoopback(int family, int clientFamily = AF_UNSPEC) {
  if (clientFamily == AF_UNSPEC) clientFamily = family;
  LoopbackPair p;
  const LoopbackListener listener(family, family == AF_INET6 && clientFamily == AF_INET);
  p.client = listener.Connect(clientFamily);
  if (p.client >= 0) p.server = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  return p;
}

}  // namespace rw::platform::testing
