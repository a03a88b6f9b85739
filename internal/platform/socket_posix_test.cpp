/*
 * Runs the socket operations on real loopback sockets, so that the system's own behaviour is what
 * gets checked. A test takes a connected pair or a listener from the shared helpers, acts on one
 * end with plain system calls and gives the other to the operation. The outcome is compared with
 * what getsockname, getpeername, fcntl or the peer's own reads report. Where an operation does not
 * wait by itself, the test first waits until the bytes or the connection have arrived.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>

#include "platform/socket.h"
#include "platform/testing_posix.h"

namespace rw::platform {
namespace {

using namespace std::chrono_literals;
using testing::ConnectLoopback;
using testing::LoopbackListener;
using testing::LoopbackPair;

SocketHandle handle(int fd) {
  return static_cast<SocketHandle>(fd);
}

// The port of fd's own end (or with peer, of the other end), as the system has it.
std::string portOf(int fd, bool peer = false) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "?";
  // Both families hold the port in network byte order, so one ntohs below serves either: the bytes
  // 0x1F 0x90 come out as "8080".
  const in_port_t port = ss.ss_family == AF_INET
                             ? reinterpret_cast<const sockaddr_in&>(ss).sin_port
                             : reinterpret_cast<const sockaddr_in6&>(ss).sin6_port;
  return std::to_string(ntohs(port));
}

// Whether fd becomes readable within a few seconds.
bool readableSoon(int fd) {
  // For a listening socket, readable means that a connection waits to be accepted. The limit is
  // only reached on failure, as poll returns at the first event.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10'000) == 1;
}

// Everything the client end receives up to the end of the stream, and the error that ended it
// instead (0 for an orderly end, -1 when nothing came for a few seconds).
struct Received {
  std::string bytes;
  int error = 0;
};
Received readToEnd(int fd) {
  Received r;
  std::array<char, 4096> buf;
  for (;;) {
    // The limit starts anew before each read, so a slow but steady sender is not cut off.
    if (!readableSoon(fd)) {
      r.error = -1;
      return r;
    }
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) return r;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A reset ends up here as ECONNRESET; the bytes received before it stay in r.bytes.
      r.error = errno;
      return r;
    }
    r.bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
}

TEST(SocketTest, WaitReadableSeesBytesAndTheEndOfTheStreamButNotSilence) {
  struct Case {
    const char* what;
    // By reference, so that a case that closes the client can leave -1 in the pair in place of the
    // closed descriptor. An ASSERT inside the lambda leaves only the lambda, not the test.
    std::function<void(int& client)> act;  // what the client does first
    std::chrono::milliseconds timeout;
    bool readable;
  };
  // Only the silent case waits its timeout out, hence the short 100 ms; in the others 10 s is an
  // upper bound. Both ways of ending the stream count as readable, since a read would then return
  // 0 at once.
  const Case cases[] = {
      {"the client sent nothing", [](int&) {}, 100ms, false},
      {"the client sent bytes", [](int& c) { ASSERT_EQ(::send(c, "x", 1, 0), 1); }, 10s, true},
      {"the client ended its stream", [](int& c) { ASSERT_EQ(::shutdown(c, SHUT_WR), 0); }, 10s,
       true},
      {"the client closed", [](int& c) { ASSERT_EQ(::close(std::exchange(c, -1)), 0); }, 10s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackPair p = ConnectLoopback(AF_INET);
    ASSERT_GE(p.server, 0);
    c.act(p.client);
    auto ready = WaitReadable(handle(p.server), c.timeout);
    ASSERT_TRUE(ready) << ready.error().message;
    EXPECT_EQ(*ready, c.readable);
  }
}

TEST(SocketTest, SayAndEndsReplyReachesTheClientBeforeAnOrderlyEnd) {
  const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* what;
    std::string sent;  // by the client before the reply, left unread by the server
  };
  for (const Case& c : {Case{"the client sent nothing", ""},
                        Case{"the client's request is unread", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
                        Case{"the client sent a large body", std::string(40'000, 'b')}}) {
    SCOPED_TRACE(c.what);
    LoopbackPair p = ConnectLoopback(AF_INET);
    ASSERT_GE(p.server, 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(p.client, c.sent.data(), c.sent.size(), 0),
                static_cast<ssize_t>(c.sent.size()));
      // All of it at the server before it answers, so that what the server reads away is all.
      ASSERT_TRUE(rw::testing::WaitUntil([&] {
        // FIONREAD gives the bytes that have arrived and are still unread. The largest case,
        // 40,000 bytes, fits in what SayAndEnd reads away at most, 16 reads of 4,096 bytes or
        // 65,536; bytes left over, or arriving after the close, would make the system send a
        // reset.
        int queued = 0;
        return ::ioctl(p.server, FIONREAD, &queued) == 0 &&
               queued == static_cast<int>(c.sent.size());
      }));
    }
    SayAndEnd(handle(p.server), reply);
    // Closed before the client reads, because it is the close with unread data that would cause
    // the reset. The -1 keeps the pair from referring to a number that the system may hand out
    // again.
    CloseSocket(handle(std::exchange(p.server, -1)));

    const Received got = readToEnd(p.client);
    EXPECT_EQ(got.bytes, reply);
    EXPECT_EQ(got.error, 0) << std::error_code(got.error, std::generic_category()).message();
    // A reset would have closed the client's end; an orderly end leaves it waiting to close.
    tcp_info info{};
    socklen_t len = sizeof info;
    ASSERT_EQ(::getsockopt(p.client, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    EXPECT_EQ(info.tcpi_state, TCP_CLOSE_WAIT);
  }
}

TEST(SocketTest, BothEndsOfALoopbackConnectionAreWrittenAsAddressAndPort) {
  struct Case {
    const char* what;
    int family, clientFamily;
    std::string host;  // as both ends are written
  };
  const Case cases[] = {
      {"IPv4", AF_INET, AF_INET, "127.0.0.1"},
      {"IPv6", AF_INET6, AF_INET6, "[::1]"},
      {"IPv4 client of an IPv6 socket", AF_INET6, AF_INET, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackPair p = ConnectLoopback(c.family, c.clientFamily);
    // Leaves out both cases with an IPv6 server socket; a failed IPv4 pair still fails the test
    // below.
    if (p.server < 0 && c.family == AF_INET6) continue;  // no IPv6 loopback here
    ASSERT_GE(p.server, 0);
    // Each expected port comes from the socket that owns it, so the remote end seen by one side is
    // checked against the local end of the other.
    const std::string serverEnd = c.host + ":" + portOf(p.server);
    const std::string clientEnd = c.host + ":" + portOf(p.client);

    struct End {
      const char* which;
      Result<SocketRemote> got;
      std::string address;
      bool v6;
    };
    const End ends[] = {
        {"the server's local end", LocalOf(handle(p.server)), serverEnd, c.family == AF_INET6},
        {"the server's remote end", RemoteOf(handle(p.server)), clientEnd, c.family == AF_INET6},
        {"the client's local end", LocalOf(handle(p.client)), clientEnd,
         c.clientFamily == AF_INET6},
        {"the client's remote end", RemoteOf(handle(p.client)), serverEnd,
         c.clientFamily == AF_INET6},
    };
    for (const End& e : ends) {
      SCOPED_TRACE(e.which);
      ASSERT_TRUE(e.got) << e.got.error().message;
      EXPECT_EQ(e.got->address, e.address);
      EXPECT_EQ(e.got->v6, e.v6);
    }
  }
}

TEST(SocketTest, AnEndThatIsNoConnectedInternetSocketIsAnError) {
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto remote = RemoteOf(handle(tcp));
  ::close(tcp);
  ASSERT_FALSE(remote) << "an unconnected socket has no remote end";
  EXPECT_EQ(remote.error().code, std::errc::not_connected);

  int unixPair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, unixPair), 0);
  // Here getsockname itself succeeds; the error comes from the address family, which is neither
  // IPv4 nor IPv6.
  auto local = LocalOf(handle(unixPair[0]));
  ::close(unixPair[0]);
  ::close(unixPair[1]);
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().message.find("not an internet address"), std::string::npos)
      << local.error().message;
}

TEST(SocketTest, AcceptConnectionTakesWhatWaitsWithoutWaiting) {
  const LoopbackListener listener(AF_INET);
  ASSERT_GE(listener.fd(), 0);
  // AcceptConnection relies on the listener's own mode for not waiting: on a blocking listener the
  // first call below would hang, as nothing has connected yet.
  ASSERT_EQ(::fcntl(listener.fd(), F_SETFL, ::fcntl(listener.fd(), F_GETFL) | O_NONBLOCK), 0);

  auto none = AcceptConnection(handle(listener.fd()));
  ASSERT_FALSE(none) << "nothing waits";
  EXPECT_EQ(none.error().code, std::errc::operation_would_block) << none.error().message;

  const int client = listener.Connect(AF_INET);
  ASSERT_GE(client, 0);
  // connect can return on the client's side shortly before the connection is in the listener's
  // queue, and accepting too early would report that none waits.
  ASSERT_TRUE(readableSoon(listener.fd()));
  auto accepted = AcceptConnection(handle(listener.fd()));
  ASSERT_TRUE(accepted) << accepted.error().message;
  const int fd = static_cast<int>(*accepted);
  EXPECT_EQ(portOf(fd, true), portOf(client)) << "the client's connection";
  // On Linux an accepted socket does not take over the listener's O_NONBLOCK, so this holds
  // although the listener was made non-blocking above.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking, for the connection's thread";
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "not inherited by started programs";
  CloseSocket(*accepted);
  ::close(client);
}

}  // namespace
}  // namespace rw::platform
