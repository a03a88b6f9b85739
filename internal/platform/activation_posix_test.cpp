/*
 * Checks that TakePassedSockets sorts passed sockets by family, refuses unsuitable ones and clears
 * the announcement. For each row of the table, make creates real sockets in the test process, and
 * takeInChild forks a child that places them from descriptor 3 on, sets the environment and calls
 * the function. The child's findings come back through a pipe as one line, which is compared with
 * the expected text. Forking keeps the fixed descriptor numbers and the environment changes out of
 * the test process.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/activation.h"
#include "testing/files.h"

namespace rw::platform {
namespace {

// The sockets a service manager might pass, made by the test before it forks.
enum class Kind { kTcp, kUnix, kUdp, kUnixIdle };

struct Made {
  // Stays -1 when make fails, which the test checks before it forks.
  int fd = -1;
  std::string text;  // what TakePassedSockets should say of it
};

// Binds a socket of the given kind; only kTcp and kUnix are also set listening. The path matters
// to the Unix kinds alone.
Made make(Kind kind, const std::string& path) {
  Made m;
  if (kind == Kind::kUnix || kind == Kind::kUnixIdle) {
    m.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(m.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    if (kind == Kind::kUnix && ::listen(m.fd, 4) != 0) return {};
    m.text = path;
    return m;
  }
  m.fd = ::socket(AF_INET, (kind == Kind::kTcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one at bind.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  // A datagram socket skips listen. getsockname comes last: it overwrites the address with the
  // chosen port, which the text needs.
  if (::bind(m.fd, reinterpret_cast<sockaddr*>(&in), len) != 0 ||
      (kind == Kind::kTcp && ::listen(m.fd, 4) != 0) ||
      ::getsockname(m.fd, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
    return {};
  }
  m.text = "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
  return m;
}

// In a child process, as a service manager would start it: fds at 3, 4, ... with LISTEN_FDS and
// LISTEN_PID (the child's own, or another's) set; none set when no fd is passed. What
// TakePassedSockets found, as one line: "tcp=ADDRESS unix=PATH" or "error: ...", then " env="
// LISTEN_FDS as left.
std::string takeInChild(const std::vector<int>& fds, bool ours) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    // Out of the way of 3, 4, ...: first the pipe, then the sockets, then each in its place.
    const int report = ::fcntl(out[1], F_DUPFD_CLOEXEC, 100);
    std::vector<int> high;
    // Numbers from 110 up keep the copies clear of the target places, so no dup2 below overwrites
    // a socket still to be placed.
    for (int fd : fds) high.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 110));
    // The order of fds decides the numbers: the second socket lands on 4, which the expected
    // errors name.
    for (std::size_t i = 0; i < high.size(); ++i) ::dup2(high[i], 3 + static_cast<int>(i));
    if (!fds.empty()) {  // else started by hand
      ::setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
      ::setenv("LISTEN_PID", std::to_string(ours ? ::getpid() : ::getppid()).c_str(), 1);
    }
    std::string line;
    if (auto passed = TakePassedSockets()) {
      line = "tcp=" + passed->address + " unix=" + passed->endpointPath;
      // A handle and its text must both be there or both be absent; a mismatch alters the line, so
      // the comparison fails.
      const bool tcpAt = passed->listener.has_value() == !passed->address.empty();
      const bool unixAt = passed->endpoint.has_value() == !passed->endpointPath.empty();
      if (!tcpAt || !unixAt) line += " (a socket without its address, or the reverse)";
    } else {
      line = "error: " + passed.error().message;
    }
    // Read after the call, so that a variable left behind shows up in the result.
    const char* left = std::getenv("LISTEN_FDS");
    line += std::string(" env=") + (left ? left : "");
    (void)!::write(report, line.data(), line.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  // Ends once the child has exited, since the parent's own write end is closed by now; with it
  // open, read would wait forever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got;
}

TEST(PassedSocketsTest, TheTwoSocketsAreToldApartByTheirFamilyInAnyOrder) {
  rw::testing::TempDir dir("activation");
  const struct {
    const char* what;
    std::vector<Kind> kinds;
    bool ours;
    std::string want;  // %TCP% and %UNIX% stand for the first of each kind made
  } cases[] = {
      {"nothing passed", {}, true, "tcp= unix= env="},
      {"TCP then Unix", {Kind::kTcp, Kind::kUnix}, true, "tcp=%TCP% unix=%UNIX% env="},
      {"Unix then TCP", {Kind::kUnix, Kind::kTcp}, true, "tcp=%TCP% unix=%UNIX% env="},
      {"TCP alone", {Kind::kTcp}, true, "tcp=%TCP% unix= env="},
      {"for another process", {Kind::kTcp, Kind::kUnix}, false, "tcp= unix= env="},
      {"two TCP sockets",
       {Kind::kTcp, Kind::kTcp},
       true,
       "error: the service manager passed descriptor 4: a second listening TCP socket env="},
      {"a datagram socket",
       {Kind::kUnix, Kind::kUdp},
       true,
       "error: the service manager passed descriptor 4: not a listening TCP or Unix stream socket "
       "env="},
      {"a Unix socket that does not listen",
       {Kind::kUnixIdle},
       true,
       "error: the service manager passed descriptor 3: not a listening TCP or Unix stream socket "
       "env="},
  };
  for (const auto& c : cases) {
    std::vector<Made> made;
    std::vector<int> fds;
    std::string tcp, unixPath;
    for (Kind k : c.kinds) {
      made.push_back(make(k, (dir.root() / ("s" + std::to_string(made.size()))).string()));
      ASSERT_GE(made.back().fd, 0) << c.what;
      fds.push_back(made.back().fd);
      if (k == Kind::kTcp && tcp.empty()) tcp = made.back().text;
      if (k == Kind::kUnix && unixPath.empty()) unixPath = made.back().text;
    }
    std::string want = c.want;
    if (auto at = want.find("%TCP%"); at != std::string::npos) want.replace(at, 5, tcp);
    if (auto at = want.find("%UNIX%"); at != std::string::npos) want.replace(at, 6, unixPath);
    EXPECT_EQ(takeInChild(fds, c.ours), want) << c.what;
    for (const Made& m : made) ::close(m.fd);
    // Closing a Unix socket leaves its file behind, and bind fails on an existing path, so the
    // next case could not use s0 again.
    for (const auto& e : std::filesystem::directory_iterator(dir.root())) {
      std::filesystem::remove(e.path());
    }
  }
}

}  // namespace
}  // namespace rw::platform
