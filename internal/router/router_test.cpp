#include "router/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/capture.h"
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
using std::chrono::milliseconds;

TEST(RetryDelay, OftenForTheFirstSecondsThenOnceASecond) {
  const struct {
    milliseconds since, want;
  } cases[] = {
      {milliseconds(0), milliseconds(100)},     {milliseconds(4999), milliseconds(100)},
      {milliseconds(5000), milliseconds(1000)}, {milliseconds(3'600'000), milliseconds(1000)},
      {milliseconds(-5), milliseconds(100)},  // a clock that went back: still early
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryDelay(c.since), c.want) << c.since.count() << " ms after the loss";
  }
}

// The lines as "user=count", joined by spaces.
std::string Told(const std::vector<Unserved::Line>& lines) {
  std::string out;
  for (const auto& l : lines)
    out += (out.empty() ? "" : " ") + l.user + "=" + std::to_string(l.count);
  return out;
}

TEST(Unserved, TellsTheFirstAtOnceAndTheRestOncePerPeriod) {
  // One script over a 10 s period: each step at a time (ms), its lines, then Next (-1: none).
  const struct {
    int at;
    std::string step;  // "add USER", "due" or "rest"
    std::string told;
    int next;
  } script[] = {
      {0, "add 1001", "1001=1", -1},
      {1, "add 1001", "", 10000},
      {2, "add 1001", "", 10000},
      {3, "add 1002", "1002=1", 10000},  // each user counted apart
      {9999, "due", "", 10000},
      {10000, "due", "1001=2", -1},
      {15000, "add 1001", "", 20000},     // within the period that the last line began
      {20000, "add 1001", "1001=2", -1},  // a period over before the report ran: told at once
      {20001, "add 1002", "1002=1", -1},
      {20002, "add 1001", "", 30000},
      {20003, "rest", "1001=1", -1},
      {20004, "add 1001", "1001=1", -1},  // nothing of it is kept after the rest
  };
  Unserved u(milliseconds(10000));
  const auto t0 = Unserved::Clock::now();
  for (const auto& s : script) {
    const auto now = t0 + milliseconds(s.at);
    std::vector<Unserved::Line> lines;
    if (s.step == "due") {
      lines = u.Due(now);
    } else if (s.step == "rest") {
      lines = u.Rest();
    } else if (auto line = u.Add(s.step.substr(4), "127.0.0.1:5000", now)) {
      lines.push_back(*line);
    }
    EXPECT_EQ(Told(lines), s.told) << s.step << " at " << s.at;
    const auto next = u.Next();
    EXPECT_EQ(next ? (*next - t0) / milliseconds(1) : -1, s.next) << s.step << " at " << s.at;
  }
}

TEST(Waiting, EachUserHasPlacesOfItsOwnGivenBackWithTheirHandles) {
  Waiting w(2);
  auto a1 = w.Take("1001");
  auto a2 = w.Take("1001");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(w.Take("1001")) << "a third of the same user's";
  auto b = w.Take("unknown");
  EXPECT_TRUE(b) << "another user's places are not taken by the first";
  EXPECT_EQ(w.Held("1001"), 2u);
  a1.reset();
  EXPECT_EQ(w.Held("1001"), 1u);
  auto a3 = w.Take("1001");
  EXPECT_TRUE(a3) << "a place given back is taken again";
  // A connection that holds a place already takes its next one before giving the first back.
  auto renewed = w.Take("1001", true);
  EXPECT_TRUE(renewed);
  a2.reset();
  EXPECT_EQ(w.Held("1001"), 2u);
  // A handle may outlive the counts' owner.
  auto kept = std::make_unique<Waiting>(1);
  auto late = kept->Take("1001");
  kept.reset();
  late.reset();
  EXPECT_FALSE(Waiting(0).Take("1001"));
}

TEST(Protocol, GreetingsOfEitherProtocolAndVersionsInOrder) {
  const auto g = ParseGreeting(WriteGreeting("127.0.0.1:8787", "0.2.0"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->protocol, 2);
  EXPECT_EQ(g->listen, "127.0.0.1:8787");
  EXPECT_EQ(g->version, "0.2.0");
  const auto later = ParseGreeting("ringward-router 2 mode x listen [::1]:9 version 3 extra");
  ASSERT_TRUE(later) << "fields that a later router adds are skipped";
  EXPECT_EQ(later->listen, "[::1]:9");
  EXPECT_EQ(later->version, "3");
  const auto first = ParseGreeting("ringward-router 1 listen 127.0.0.1:8787");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->protocol, 1);
  EXPECT_EQ(first->listen, "127.0.0.1:8787");
  EXPECT_EQ(first->version, "");
  for (const char* no : {"", "ringward-router 2 version 1", "ringward-router 1 listen ", "hello",
                         "ringward-router 3 listen x"}) {
    EXPECT_FALSE(ParseGreeting(no)) << no;
  }

  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"0.1.9", "0.2.0", -1}, {"0.2.0", "0.1.9", 1}, {"0.1.10", "0.1.9", 1},
      {"1.0", "1.0.0", -1},   {"1.0.0", "1.0.0", 0}, {"1.0.rc1", "1.0.1", 1},
      {"1.0.a", "1.0.b", -1}, {"", "0", -1},         {"2", "10", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(RestartReason, AReplacedProgramOrANewerRouterOnceForEachVersion) {
  struct Case {
    bool replaced, gone;
    const char *own, *router, *restartedFor;
    bool restarts;
  } cases[] = {
      {false, false, "0.2.0", "0.2.0", "", false},
      {true, false, "0.2.0", "0.2.0", "", true},         // reinstalled, same version
      {true, true, "0.2.0", "0.3.0", "", false},         // removed: nothing to restart into
      {false, false, "0.2.0", "0.3.0", "", true},        // the router is newer
      {false, false, "0.2.0", "0.3.0", "0.3.0", false},  // restarted for it already
      {false, false, "0.3.0", "0.2.0", "", false},       // the router is older
      {false, false, "0.2.0", "", "", false},            // a router that gives no version
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!RestartReason(c.replaced, c.gone, c.own, c.router, c.restartedFor).empty(),
              c.restarts)
        << c.replaced << c.gone << " " << c.own << " " << c.router << " " << c.restartedFor;
  }
}

TEST(StatusLines, ARowPerConnectorInColumnsThenTheTotals) {
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + std::chrono::hours(9);
  Status s{.version = "0.2.0",
           .address = "127.0.0.1:8787",
           .listening = true,
           .since = at,
           .rows = {{.user = "alice",
                     .uid = 1001,
                     .pid = 42,
                     .version = "0.2.0",
                     .since = at + std::chrono::seconds(5),
                     .handed = 12},
                    {.user = "CORP\\Jo Ann", .uid = 7, .pid = 4243, .since = at, .handed = 0}},
           .registered = 3,
           .unserved = 5,
           .turnedAway = 1,
           .otherAddress = 1};
  const std::string id(platform::UserIdName());
  const auto lines = StatusLines(s);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "router 0.2.0, listening on 127.0.0.1:8787 since 2026-12-18T09:00:00Z");
  // Each row's fields, blank-separated, with a name that holds a blank quoted and an unknown
  // version as "-".
  const auto words = [](const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    bool quoted = false;
    for (const char c : line) {
      if (c == '"') quoted = !quoted;
      if (c == ' ' && !quoted) {
        if (!word.empty()) out.push_back(std::exchange(word, {}));
      } else {
        word += c;
      }
    }
    if (!word.empty()) out.push_back(word);
    return out;
  };
  EXPECT_EQ(words(lines[1]),
            (std::vector<std::string>{"USER", id, "PID", "VERSION", "REGISTERED", "HANDED_OVER"}));
  EXPECT_EQ(words(lines[2]), (std::vector<std::string>{"alice", "1001", "42", "0.2.0",
                                                       "2026-12-18T09:00:05Z", "12"}));
  EXPECT_EQ(words(lines[3]), (std::vector<std::string>{"\"CORP\\\\Jo Ann\"", "7", "4243", "-",
                                                       "2026-12-18T09:00:00Z", "0"}));
  // Columns line up: each field of a row starts where its header does.
  EXPECT_EQ(lines[2].find("1001"), lines[1].find(id));
  EXPECT_EQ(lines[3].find("4243"), lines[1].find("PID"));
  EXPECT_EQ(lines[4],
            "totals: 3 connectors registered, 5 answered 503 (no connector), 1 refused (too many "
            "waiting), 1 connector left for another address");

  s.listening = false;
  s.holder = "user bob (1002), process 77 (python3)";
  EXPECT_EQ(
      StatusLines(s)[0],
      "router 0.2.0, not listening on 127.0.0.1:8787 since 2026-12-18T09:00:00Z: held by user "
      "bob (1002), process 77 (python3)");
  EXPECT_EQ(StatusLine(s),
            "3 connectors registered, cannot listen: 127.0.0.1:8787 is held by user bob (1002), "
            "process 77 (python3); 5 answered 503, 1 refused, 1 connector left for another "
            "address");
}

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
    ASSERT_NO_FATAL_FAILURE(
        Start(Options{.listen = listen_, .version = "1.2.3", .endpoint = endpoint_}));
  }
  void TearDown() override {
    if (connector_) connector_->Close();
    if (router_) router_->Close();
    if (running_.valid()) running_.wait();
    if (receiving_.joinable()) receiving_.join();
  }

  // Makes and runs a router with opts and the test's seams, and waits until it listens.
  void Start(Options opts) {
    opts.unservedPeriod = unservedPeriod_;
    opts.hold = hold_;
    opts.maxWaiting = maxWaiting_;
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
    opts.status = [this](bool listening, const std::string& status) {
      std::lock_guard lock(statusMu_);
      statuses_.push_back((listening ? "listening: " : "not listening: ") + status);
    };
    opts.holder = [this](std::string_view) -> Result<platform::AddressHolder> {
      return platform::AddressHolder{.user = platform::OwnUser(),
                                     .userName = "holder",
                                     .process = holderProcess_.load(),
                                     .processName = "squatter"};
    };
    auto made = Router::Make(std::move(opts));
    ASSERT_TRUE(made) << made.error().message;
    router_ = std::move(*made);
    running_ = std::async(std::launch::async, [this] { return router_->Run(); });
    if (listen_ != "127.0.0.1:0") return;  // a test's own address, which may be held
    ASSERT_TRUE(rw::testing::WaitUntil([&] { return router_->Port() != 0; }));
  }

  std::string LastStatus() {
    std::lock_guard lock(statusMu_);
    return statuses_.empty() ? "" : statuses_.back();
  }

  // This process as a user's connector (of version, when given): registers, then serves what is
  // handed over.
  void Connect(std::string_view version = {}) {
    auto a = Register(endpoint_, "127.0.0.1:0", kRegistrationTimeout, {}, version);
    EXPECT_EQ(a.routerVersion, "1.2.3");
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

  // The lines "no connector for this user" logged so far, as "user=count", in order.
  static std::vector<std::string> UnservedLines(log::Capture& logged) {
    log::Flush();
    std::vector<std::string> told;
    for (const auto& line : logged.Lines()) {
      if (log::FieldValue(line, "msg") != "no connector for this user") continue;
      told.push_back(log::FieldValue(line, "user").value_or("?") + "=" +
                     log::FieldValue(line, "count").value_or("?"));
    }
    return told;
  }

  std::string listen_ = "127.0.0.1:0";
  std::atomic<std::uint32_t> holderProcess_{
      0};  // the process that holds the address, if it is held
  milliseconds unservedPeriod_ = std::chrono::hours(1);  // longer than any test
  std::size_t maxWaiting_ = kMaxWaiting;
  milliseconds hold_{0};  // no connection waits for a connector unless a test says so
  rw::testing::TempDir dir_{"router"};
  std::string endpoint_;
  std::atomic<Owner> owner_{Owner::kSelf};
  std::mutex statusMu_;
  std::vector<std::string> statuses_;
  std::unique_ptr<Router> router_;
  std::future<Result<>> running_;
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
  // The service manager is told of each registration as it comes and goes.
  EXPECT_TRUE(rw::testing::WaitUntil([&] {
    return LastStatus().starts_with("listening: 1 connector registered, listening on 127.0.0.1:0 ");
  })) << LastStatus();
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
  EXPECT_TRUE(rw::testing::WaitUntil([&] {
    return LastStatus().starts_with(
        "listening: 0 connectors registered, listening on 127.0.0.1:0 ");
  })) << LastStatus();
  std::lock_guard lock(statusMu_);
  EXPECT_EQ(
      statuses_.front(),
      "not listening: 0 connectors registered, waiting for 127.0.0.1:0 to be free; 0 answered "
      "503, 0 refused");
}

TEST_F(RouterUnitTest, ItsStatusCountsWhatItHandedOverAndWhatItCouldNot) {
  Connect("9.9");
  auto r = rw::testing::Conn(router_->Port()).RoundTrip("GET /call HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  owner_ = Owner::kOther;
  r = rw::testing::Conn(router_->Port()).RoundTrip("GET /call HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  // A connector for another address looks, says so and goes; counted once however often.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Register(endpoint_, "127.0.0.1:1").outcome, Outcome::kOtherAddress);
  }
  // A connector restarted into another version says so on its registration.
  ASSERT_TRUE(channel_.WriteLine(std::string(kVersionLine) + "10.0"));

  const std::string own = std::to_string(platform::OwnUser());
  const std::string pid = std::to_string(platform::ThisProcess());
  Answer status;
  const auto row = [&]() -> std::string {
    for (const auto& line : status.lines) {
      if (line.find(" " + pid + " ") != std::string::npos) return line;
    }
    return "";
  };
  EXPECT_TRUE(rw::testing::WaitUntil([&] {
    status = AskStatus(endpoint_);
    return row().find(" 10.0 ") != std::string::npos &&
           status.lines.back().find("1 connector left") != std::string::npos;
  })) << ::testing::PrintToString(status.lines)
      << status.detail;
  ASSERT_EQ(status.outcome, Answer::Outcome::kAnswered) << status.detail;
  ASSERT_EQ(status.lines.size(), 4u) << ::testing::PrintToString(status.lines);
  EXPECT_TRUE(status.lines[0].starts_with("router 1.2.3, listening on 127.0.0.1:0 since "))
      << status.lines[0];
  EXPECT_TRUE(status.lines[1].starts_with("USER ")) << status.lines[1];
  std::istringstream fields(row());
  std::string user, uid, rowPid, version, since, handed;
  fields >> user >> uid >> rowPid >> version >> since >> handed;
  EXPECT_EQ(uid, own);
  EXPECT_EQ(handed, "1") << row();
  EXPECT_EQ(status.lines[3],
            "totals: 1 connector registered, 1 answered 503 (no connector), 0 refused (too many "
            "waiting), 1 connector left for another address");
  // The service's line follows the counts.
  EXPECT_TRUE(rw::testing::WaitUntil([&] {
    return LastStatus().ends_with(
        "; 1 answered 503, 0 refused, 1 connector left for another address");
  })) << LastStatus();
}

TEST_F(RouterUnitTest, AnAdministratorsStopReachesEveryRegisteredConnector) {
  auto a = Register(endpoint_, "127.0.0.1:0", kRegistrationTimeout, {}, "1.0");
  ASSERT_EQ(a.outcome, Outcome::kRegistered) << a.detail;
  // The tests run as the machine's administrator (root, or an elevated Windows account).
  const Answer told = StopConnectors(endpoint_);
  ASSERT_EQ(told.outcome, Answer::Outcome::kAnswered) << told.detail;
  EXPECT_EQ(told.lines, std::vector<std::string>{std::string(kStopped) + "1"});
  auto got = a.channel.Receive();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(got->socket);
  EXPECT_EQ(got->notice, kStop);
}

TEST_F(RouterUnitTest, TheProgramThatAConnectorStartedTakesItsRegistrationOver) {
  auto first = Register(endpoint_, "127.0.0.1:0", kRegistrationTimeout, {}, "1.0");
  ASSERT_EQ(first.outcome, Outcome::kRegistered) << first.detail;
  // Another process of the user's cannot: only the one that the registered connector names.
  auto stranger = Register(endpoint_, "127.0.0.1:0", kRegistrationTimeout, {}, "2.0",
                           platform::ThisProcess() + 1);
  EXPECT_EQ(stranger.outcome, Outcome::kRefused);
  EXPECT_EQ(stranger.detail, kAlreadyRuns);
  auto next =
      Register(endpoint_, "127.0.0.1:0", kRegistrationTimeout, {}, "2.0", platform::ThisProcess());
  ASSERT_EQ(next.outcome, Outcome::kRegistered) << next.detail;
  // The one replaced is told, and sent nothing after; its successor gets what comes.
  auto told = first.channel.Receive();
  ASSERT_TRUE(told) << told.error().message;
  EXPECT_EQ(told->notice, kReplaced);
  rw::testing::Conn client(router_->Port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto handed = next.channel.ReceiveSocket();
  ASSERT_TRUE(handed) << handed.error().message;
  platform::CloseSocket(*handed);
  // The replaced registration's end is not its successor's.
  first.channel = platform::Channel();
  Answer status;
  EXPECT_TRUE(rw::testing::WaitUntil([&] {
    status = AskStatus(endpoint_);
    return status.lines.size() == 4 && status.lines[2].find(" 2.0 ") != std::string::npos;
  })) << ::testing::PrintToString(status.lines);
}

TEST_F(RouterUnitTest, UnservedConnectionsGetAReadable503AndOneLinePerUserAndPeriod) {
  log::Capture logged;
  const std::string other = std::to_string(platform::OwnUser() + 1);
  constexpr int kConnections = 5;
  for (int i = 0; i < kConnections; ++i) {
    for (Owner o : {Owner::kOther, Owner::kUnknown}) {
      owner_ = o;
      auto r = rw::testing::Conn(router_->Port()).RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 503);
      EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*") << "a page in a browser reads why";
      EXPECT_EQ(r->header("Retry-After"), "1");
      EXPECT_EQ(r->body, std::string(kNoConnector) + "\n");
    }
  }
  // Each user's first at once; the rest wait for the end of the period, or the router's.
  EXPECT_EQ(UnservedLines(logged), (std::vector<std::string>{other + "=1", "unknown=1"}));
  router_->Close();
  running_.wait();
  const auto told = UnservedLines(logged);
  ASSERT_EQ(told.size(), 4u) << ::testing::PrintToString(told);
  EXPECT_EQ(std::vector(told.begin() + 2, told.end()),
            (std::vector<std::string>{other + "=4", "unknown=4"}));
}

class RouterShortPeriodTest : public RouterUnitTest {
 protected:
  RouterShortPeriodTest() { unservedPeriod_ = milliseconds(50); }
};

TEST_F(RouterShortPeriodTest, EveryUnservedConnectionIsCountedByTheEndOfItsPeriod) {
  log::Capture logged;
  owner_ = Owner::kOther;
  constexpr int kConnections = 20;
  for (int i = 0; i < kConnections; ++i) {
    auto r = rw::testing::Conn(router_->Port()).RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
  }
  // Told while the router runs on, whatever periods the connections fell into.
  const std::string other = std::to_string(platform::OwnUser() + 1);
  const auto counted = [&] {
    int n = 0;
    for (const auto& t : UnservedLines(logged)) {
      const auto eq = t.find('=');
      EXPECT_EQ(t.substr(0, eq), other);
      n += std::stoi(t.substr(eq + 1));
    }
    return n;
  };
  EXPECT_TRUE(rw::testing::WaitUntil([&] { return counted() >= kConnections; }));
  EXPECT_EQ(counted(), kConnections);
}

class RouterSmallCapTest : public RouterUnitTest {
 protected:
  static constexpr std::size_t kCap = 3;
  RouterSmallCapTest() { maxWaiting_ = kCap; }
};

TEST_F(RouterSmallCapTest, PastItsPlacesAUsersNewConnectionsGet503AtOnceAndOthersGoOn) {
  log::Capture logged;
  Connect();  // this user's connector
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string other = std::to_string(platform::OwnUser() + 1);
  // A user without a connector, whose connections wait for their 503; then connections whose
  // owner is known only once they have spoken, which wait for that.
  for (Owner o : {Owner::kOther, Owner::kUnknown}) {
    owner_ = o;
    const std::string user = o == Owner::kOther ? other : "unknown";
    std::vector<std::unique_ptr<rw::testing::Conn>> held;
    for (std::size_t i = 0; i < kCap; ++i) {
      held.push_back(std::make_unique<rw::testing::Conn>(router_->Port()));
    }
    for (int i = 0; i < 2; ++i) {  // told without having said anything, and closed
      rw::testing::Conn past(router_->Port());
      auto r = past.Read();
      ASSERT_TRUE(r) << user;
      EXPECT_EQ(r->status, 503);
      EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(r->header("Retry-After"), "1");
      EXPECT_EQ(r->body, std::string(kTooManyWaiting) + "\n");
      EXPECT_TRUE(past.SeesEof(std::chrono::seconds(5)));
    }
    owner_ = Owner::kSelf;  // another user is served meanwhile
    auto served = rw::testing::Conn(router_->Port()).RoundTrip(get);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200) << user;
    // One that has waited gets its answer and gives its place back.
    owner_ = o;
    auto answered = held.front()->RoundTrip(get);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, std::string(kNoConnector) + "\n") << user;
    held.front()->Close();
    EXPECT_TRUE(rw::testing::WaitUntil([&] {
      auto r = rw::testing::Conn(router_->Port()).RoundTrip(get);
      return r && r->body == std::string(kNoConnector) + "\n";
    })) << user;
  }
  // One line per user for the first turned away; the rest at the end of the period.
  log::Flush();
  std::vector<std::string> told;
  for (const auto& line : logged.Lines()) {
    if (log::FieldValue(line, "msg") != "too many connections of this user waiting; turned away") {
      continue;
    }
    told.push_back(log::FieldValue(line, "user").value_or("?") + "=" +
                   log::FieldValue(line, "count").value_or("?"));
  }
  EXPECT_EQ(told, (std::vector<std::string>{other + "=1", "unknown=1"}));
}

class RouterHoldTest : public RouterUnitTest {
 protected:
  RouterHoldTest() { hold_ = std::chrono::minutes(1); }  // far longer than the test
};

TEST_F(RouterHoldTest, AConnectionInTheFirstMomentsWaitsForItsUsersConnector) {
  auto reply = std::async(std::launch::async, [&] {
    return rw::testing::Conn(router_->Port()).RoundTrip("GET /call HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  ASSERT_TRUE(rw::testing::WaitUntil([&] { return router_->Held() == 1; }));
  Connect();
  auto r = reply.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("X-Served-By"), "connector") << "handed over as soon as it registered";
  EXPECT_EQ(router_->Held(), 0u);
}

class RouterShortHoldTest : public RouterUnitTest {
 protected:
  RouterShortHoldTest() { hold_ = milliseconds(100); }
};

TEST_F(RouterShortHoldTest, AConnectionWaitsNoLongerThanTheHold) {
  auto r = rw::testing::Conn(router_->Port()).RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(router_->Held(), 0u);
}

class RouterHeldAddressTest : public RouterUnitTest {
 protected:
  RouterHeldAddressTest() {
    // This process holds the address first, as a connector does while no router serves.
    auto held = http::Server::Listen("127.0.0.1:0", [](const http::Request&, http::Response&) {});
    if (!held) return;
    held_ = std::move(*held);
    port_ = held_->Port();
    listen_ = "127.0.0.1:" + std::to_string(port_);
    holderProcess_ = 1;  // someone else, to begin with
  }
  log::Capture logged_;  // from before the router starts
  std::unique_ptr<http::Server> held_;
  std::uint16_t port_ = 0;
};

TEST_F(RouterHeldAddressTest, RegistersNobodyUntilItHoldsTheAddressAndTakesItFromItsHolder) {
  ASSERT_TRUE(held_);
  const std::string heldBy = "cannot listen: " + listen_ + " is held by ";
  ASSERT_TRUE(rw::testing::WaitUntil([&] {
    return LastStatus().find(heldBy) != std::string::npos;
  })) << LastStatus();
  EXPECT_EQ(LastStatus().rfind("not listening: 0 connectors registered, ", 0), 0u) << LastStatus();
  log::Flush();
  bool named = false;
  for (const auto& line : logged_.Lines()) {
    named = named || (log::FieldValue(line, "level") == "ERROR" &&
                      log::FieldValue(line, "holder_pid") == "1" &&
                      log::FieldValue(line, "listen") == listen_);
  }
  EXPECT_TRUE(named) << "an ERROR names the holder";

  // Someone else holds it: a connector is told to wait, and keeps its listener.
  bool released = false;
  const auto release = [&] {
    released = true;
    held_->StopListening();
  };
  auto refused = Register(endpoint_, listen_, std::chrono::seconds(10), release);
  EXPECT_EQ(refused.outcome, Outcome::kRefused);
  EXPECT_EQ(refused.detail, kNotListening);
  EXPECT_TRUE(RouterBusy(refused)) << "asked again later, without binding";
  EXPECT_FALSE(released);
  EXPECT_EQ(router_->Port(), 0);

  // This process holds it: asked to let it go, it does, and the router binds it at once.
  holderProcess_ = platform::ThisProcess();
  auto taken = Register(endpoint_, listen_, std::chrono::seconds(10), release);
  ASSERT_EQ(taken.outcome, Outcome::kRegistered) << taken.detail;
  EXPECT_TRUE(released);
  EXPECT_EQ(router_->Port(), port_);
  EXPECT_TRUE(rw::testing::WaitUntil([&] {
    return LastStatus().starts_with("listening: 1 connector registered, listening on " + listen_ +
                                    " since ");
  })) << LastStatus();
  // Gone before the capture goes, with the router's word of it.
  taken.channel = platform::Channel();
  EXPECT_TRUE(rw::testing::WaitUntil([&] {
    log::Flush();
    return std::ranges::any_of(logged_.Lines(), [](const std::string& line) {
      return log::FieldValue(line, "msg") == "connector gone";
    });
  }));
}

}  // namespace
}  // namespace rw::router
