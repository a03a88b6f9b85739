// A router on sockets made and kept by someone else, as systemd's socket unit passes them: the
// router that ends leaves them listening, and the next one takes up what waited there meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "router/client.h"
#include "router/router.h"
#include "testing/files.h"
#include "testing/http.h"
#include "testing/root.h"
#include "testing/wait.h"

namespace rw::router {
namespace {

namespace fs = std::filesystem;
using Outcome = Attempt::Outcome;

// Listening sockets as systemd makes them (non-blocking); the routers get dup()s of them.
class PassedSocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = rw::testing::NeedRoot(); !why.empty()) GTEST_SKIP() << why;
    fs::permissions(dir_.root(), fs::perms(0755));
    fs::create_directory(dir_.root() / "run");
    endpoint_ = (dir_.root() / "run" / "router.sock").string();

    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    ASSERT_EQ(::bind(tcp_, reinterpret_cast<sockaddr*>(&in), len), 0);
    ASSERT_EQ(::listen(tcp_, 16), 0);
    ASSERT_EQ(::getsockname(tcp_, reinterpret_cast<sockaddr*>(&in), &len), 0);
    port_ = ntohs(in.sin_port);
    listen_ = "127.0.0.1:" + std::to_string(port_);

    unix_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(unix_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::chmod(endpoint_.c_str(), 0666), 0);
    ASSERT_EQ(::listen(unix_, 16), 0);
  }
  void TearDown() override {
    StopRouter();
    if (receiving_.joinable()) receiving_.join();
    if (tcp_ >= 0) ::close(tcp_);
    if (unix_ >= 0) ::close(unix_);
  }

  void StartRouter() {
    auto made = Router::Make({.listen = listen_,
                              .endpoint = endpoint_,
                              .listener = static_cast<platform::SocketHandle>(::dup(tcp_)),
                              .endpointSocket = static_cast<platform::SocketHandle>(::dup(unix_)),
                              .owner = [](platform::SocketHandle) -> Result<platform::UserId> {
                                return platform::OwnUser();
                              },
                              .hold = std::chrono::minutes(1)});  // far longer than the test
    ASSERT_TRUE(made) << made.error().message;
    router_ = std::move(*made);
    running_ = std::async(std::launch::async, [this] { return router_->Run(); });
    ASSERT_TRUE(rw::testing::WaitUntil([&] { return router_->Port() == port_; }));
  }
  void StopRouter() {
    if (!router_) return;
    router_->Close();
    auto ran = running_.get();
    EXPECT_TRUE(ran) << ran.error().message;
    router_.reset();
  }

  // This process as the user's connector on a registration: each connection handed over is
  // answered "connector" by a thread of its own, until the router goes.
  void Serve(platform::Channel channel) {
    channel_ = std::move(channel);
    receiving_ = std::thread([this] {
      while (auto s = channel_.ReceiveSocket()) {
        const int fd = static_cast<int>(*s);
        char buf[512];
        (void)!::read(fd, buf, sizeof buf);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nconnector";
        (void)!::write(fd, reply.data(), reply.size());
        ::close(fd);
      }
    });
  }

  rw::testing::TempDir dir_{"router-passed"};
  std::string endpoint_, listen_;
  int tcp_ = -1, unix_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<Router> router_;
  std::future<Result<>> running_;
  platform::Channel channel_;
  std::thread receiving_;
};

std::optional<rw::testing::Reply> report(std::uint16_t port) {
  return rw::testing::Conn(port).RoundTrip("GET /call HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST_F(PassedSocketsTest, ARouterLeavesThemListeningAndTheNextTakesUpWhatWaited) {
  ASSERT_NO_FATAL_FAILURE(StartRouter());
  auto first = Register(endpoint_, listen_);
  ASSERT_EQ(first.outcome, Outcome::kRegistered) << first.detail;
  Serve(std::move(first.channel));
  auto served = report(port_);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "connector");

  StopRouter();
  receiving_.join();  // the connector heard the router go
  channel_ = platform::Channel();
  EXPECT_TRUE(fs::exists(endpoint_)) << "the endpoint's file is the service manager's";

  // While no router runs, a registration and a report wait in the sockets for the next router.
  auto again = std::async(std::launch::async, [&] { return Register(endpoint_, listen_); });
  auto waiting = std::async(std::launch::async, [&] { return report(port_); });
  ASSERT_NO_FATAL_FAILURE(StartRouter());
  auto a = again.get();
  ASSERT_EQ(a.outcome, Outcome::kRegistered) << a.detail;
  Serve(std::move(a.channel));
  auto answered = waiting.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "connector") << "held until the connector registered again";
}

TEST_F(PassedSocketsTest, ARegistrationWaitsForTheGreetingBoundedly) {
  // The endpoint takes the connection, but no router runs to greet it.
  auto a = Register(endpoint_, listen_, std::chrono::milliseconds(50));
  EXPECT_EQ(a.outcome, Outcome::kFailed);
  EXPECT_NE(a.detail.find("nothing came within the time allowed"), std::string::npos) << a.detail;
  EXPECT_TRUE(RouterBusy(a)) << "asked again later, never taken for no router at all";
}

}  // namespace
}  // namespace rw::router
