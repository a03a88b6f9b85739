#include "router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "router/client.h"
#include "router/protocol.h"
#include "testing/files.h"
#include "testing/http.h"
#include "testing/root.h"
#include "testing/wait.h"

namespace rw::router {
namespace {

namespace fs = std::filesystem;
using Outcome = Attempt::Outcome;

// Who the router takes a connection's client to be: decided by the test, so that another user
// (or, on Windows, another session) can be shown on a machine with one.
enum class Owner { kSelf, kOther, kUnknown };

class RouterUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = rw::testing::NeedRoot(); !why.empty()) GTEST_SKIP() << why;
    // Where the system keeps router endpoints: a pipe name on Windows, a socket path elsewhere.
    if (platform::RouterEndpoint().starts_with(R"(\\.\pipe\)")) {
      endpoint_ = R"(\\.\pipe\ringward-router-test-)" + std::to_string(std::random_device{}());
    } else {
      fs::permissions(dir_.root(), fs::perms(0755));
      endpoint_ = (dir_.root() / "run" / "router.sock").string();
    }
    Options opts{.listen = "127.0.0.1:0", .endpoint = endpoint_};
    opts.owner = [this](platform::SocketHandle) -> Result<platform::UserId> {
      switch (owner_.load()) {
        case Owner::kSelf:
          return platform::OwnUser();
        case Owner::kOther:
          return platform::OwnUser() + 1;
        default:
          return Fail("owner unknown");
      }
    };
    auto made = Router::Make(std::move(opts));
    ASSERT_TRUE(made) << made.error().message;
    router_ = std::move(*made);
    running_ = std::async(std::launch::async, [this] { router_->Run(); });
    ASSERT_TRUE(rw::testing::WaitUntil([&] { return router_->Port() != 0; }));
  }
  void TearDown() override {
    if (connector_) connector_->Close();
    if (router_) router_->Close();
    if (running_.valid()) running_.wait();
    if (receiving_.joinable()) receiving_.join();
  }

  // This process as a user's connector: registers, then serves what is handed over.
  void Connect() {
    auto a = Register(endpoint_, "127.0.0.1:0");
    ASSERT_EQ(a.outcome, Outcome::kRegistered) << a.detail;
    channel_ = std::move(a.channel);
    auto made = http::Server::Make([](const http::Request& req, http::Response& w) {
      w.Set("X-Served-By", "connector");
      w.body = req.path;
    });
    ASSERT_TRUE(made);
    connector_ = std::move(*made);
    serving_ = std::async(std::launch::async, [this] { return connector_->Serve(); });
    receiving_ = std::thread([this] {
      while (auto s = channel_.ReceiveSocket()) connector_->Adopt(*s);
      lost_ = true;
    });
  }

  rw::testing::TempDir dir_{"router"};
  std::string endpoint_;
  std::atomic<Owner> owner_{Owner::kSelf};
  std::unique_ptr<Router> router_;
  std::future<void> running_;
  platform::Channel channel_;
  std::unique_ptr<http::Server> connector_;
  std::future<Result<>> serving_;
  std::thread receiving_;
  std::atomic<bool> lost_{false};
};

TEST_F(RouterUnitTest, HandsConnectionsToTheOwnersConnectorAndAnswersTheRest) {
  const std::string get = "GET /call?number=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  // Nobody registered yet: 503, whoever asks.
  auto none = rw::testing::Conn(router_->Port()).RoundTrip(get);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503);
  EXPECT_EQ(none->body, std::string(kNoConnector) + "\n");

  Connect();
  rw::testing::Conn client(router_->Port());
  for (int i = 0; i < 3; ++i) {  // keep-alive requests go straight to the connector
    auto r = client.RoundTrip(get);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("X-Served-By"), "connector");
    EXPECT_EQ(r->body, "/call");
  }
  for (Owner other : {Owner::kOther, Owner::kUnknown}) {
    owner_ = other;
    auto r = rw::testing::Conn(router_->Port()).RoundTrip(get);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << "another user's connection never reaches this connector";
  }

  // One registration per user; a router for another address is not this connector's.
  auto second = Register(endpoint_, "127.0.0.1:0");
  EXPECT_EQ(second.outcome, Outcome::kRefused);
  EXPECT_EQ(second.detail, kAlreadyRuns);
  auto elsewhere = Register(endpoint_, "127.0.0.1:1");
  EXPECT_EQ(elsewhere.outcome, Outcome::kOtherAddress);
  EXPECT_EQ(elsewhere.detail, "127.0.0.1:0");

  // The connector is told when the router goes.
  router_->Close();
  running_.wait();
  EXPECT_TRUE(rw::testing::WaitUntil([&] { return lost_.load(); }));
  connector_->Close();
}

TEST_F(RouterUnitTest, ARegistrationEndsWithItsChannel) {
  Connect();
  channel_.Shutdown();
  receiving_.join();
  channel_ = platform::Channel();  // the registration lasts while its channel is open
  connector_->Close();
  // The user may register again at once, and is served again.
  EXPECT_TRUE(rw::testing::WaitUntil(
      [&] { return Register(endpoint_, "127.0.0.1:0").outcome == Outcome::kRegistered; }));
  auto none = rw::testing::Conn(router_->Port()).RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503) << "the registration that the wait made has ended with it";
}

}  // namespace
}  // namespace rw::router
