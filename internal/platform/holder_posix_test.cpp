// HolderOf on Linux beyond what both systems share: a listener held by another process (a forked
// child) and by another user, what a user other than root can find out, and an IPv6 wildcard that
// takes IPv6 alone, which the kernel tells.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/holder.h"
#include "testing/root.h"

namespace rw::platform {
namespace {

constexpr uid_t kNobody = 65534;

// A TCP socket listening on host (an IP literal) at a port the system picks; -1 on failure.
int listenOn(const char* host, bool v6only = false) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (std::strchr(host, ':')) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = family = AF_INET6;
    if (::inet_pton(AF_INET6, host, &in6.sin6_addr) != 1) return -1;
    len = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = family = AF_INET;
    if (::inet_pton(AF_INET, host, &in.sin_addr) != 1) return -1;
    len = sizeof in;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = v6only ? 1 : 0;
  if ((family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

// The name of uid as /etc/passwd has it ("" when it is not there): read here without the C
// library's user database, which HolderOf uses.
std::string passwdName(uid_t uid) {
  std::ifstream in("/etc/passwd");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name, password, id;
    if (std::getline(fields, name, ':') && std::getline(fields, password, ':') &&
        std::getline(fields, id, ':') && id == std::to_string(uid)) {
      return name;
    }
  }
  return "";
}

// Takes the identity of nobody, for good: its groups, then its gid and uid.
bool becomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// A forked child of the test that runs body with the writing end of a pipe, then waits until the
// test closes its own end of a second pipe (or ends), then exits. The child runs no test code: it
// reports what it has to say through the pipe.
class Child {
 public:
  explicit Child(const std::function<void(int out)>& body) {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0) return;
    if (::pipe2(down, O_CLOEXEC) != 0) {
      ::close(up[0]);
      ::close(up[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      body(up[1]);
      ::close(up[1]);
      char c;
      while (::read(down[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_ = up[0];
    release_ = down[1];
  }
  ~Child() {
    if (release_ >= 0) ::close(release_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // All that the child reports, once it has closed its end; its exit does not wait for this.
  std::string Report() const {
    std::string out;
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
  int release_ = -1;
};

void report(int out, const std::string& text) {
  (void)!::write(out, text.data(), text.size());
}

TEST(HolderOfPosix, NamesTheProcessThatHoldsTheListenerNotTheOneThatMadeIt) {
  const int fd = listenOn("127.0.0.1");
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::uint16_t port = portOf(fd);
  const Child child([](int out) { report(out, "ready"); });
  ::close(fd);  // the child's copy alone holds it now
  ASSERT_GT(child.Pid(), 0);
  ASSERT_EQ(child.Report(), "ready");

  const Result<AddressHolder> h = HolderOf("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->process, static_cast<std::uint32_t>(child.Pid()));
  EXPECT_EQ(h->processName, RINGWARD_TEST_PROGRAM) << "a forked child keeps its parent's name";
  EXPECT_EQ(h->user, static_cast<UserId>(::geteuid()));
  if (const std::string name = passwdName(::geteuid()); !name.empty()) {
    EXPECT_EQ(h->userName, name);
  }
}

TEST(HolderOfPosix, AnotherUsersListenerIsNamedWithItsUserAndProcess) {
  if (const std::string why = rw::testing::NeedRoot(); !why.empty()) GTEST_SKIP() << why;
  const Child child([](int out) {
    const int fd = becomeNobody() ? listenOn("127.0.0.1") : -1;
    report(out,
           fd < 0 ? "failed: " + std::string(std::strerror(errno)) : std::to_string(portOf(fd)));
  });
  ASSERT_GT(child.Pid(), 0);
  const std::string port = child.Report();
  ASSERT_EQ(port.find("failed"), std::string::npos) << port;

  const Result<AddressHolder> h = HolderOf("127.0.0.1:" + port);
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->user, kNobody);
  EXPECT_EQ(h->userName, passwdName(kNobody));
  EXPECT_EQ(h->process, static_cast<std::uint32_t>(child.Pid())) << "root sees every process";
}

TEST(HolderOfPosix, AnotherUserLearnsTheUserButNotTheProcessOfRootsListener) {
  if (const std::string why = rw::testing::NeedRoot(); !why.empty()) GTEST_SKIP() << why;
  const int fd = listenOn("127.0.0.1");
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string address = "127.0.0.1:" + std::to_string(portOf(fd));
  const Child child([&](int out) {
    ::close(fd);  // the test's socket, held by the test alone
    if (!becomeNobody()) return report(out, "failed: " + std::string(std::strerror(errno)));
    const Result<AddressHolder> h = HolderOf(address);
    report(out, h ? HolderText(*h) : "error: " + h.error().message);
  });
  ASSERT_GT(child.Pid(), 0);
  const std::string seen = child.Report();
  ::close(fd);
  EXPECT_EQ(seen, "user " + passwdName(0) + " (0)");
}

TEST(HolderOfPosix, AnIPv6WildcardThatTakesIPv6AloneDoesNotHoldIPv4) {
  const int fd = listenOn("::", true);
  if (fd < 0) GTEST_SKIP() << "no IPv6 here: " << std::strerror(errno);
  const std::string port = std::to_string(portOf(fd));
  const Result<AddressHolder> v6 = HolderOf("[::1]:" + port);
  const Result<AddressHolder> v4 = HolderOf("127.0.0.1:" + port);
  ::close(fd);
  ASSERT_TRUE(v6) << v6.error().message;
  EXPECT_EQ(v6->process, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(v4) << "held by " << HolderText(*v4);
}

}  // namespace
}  // namespace rw::platform
