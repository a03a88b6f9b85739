// Clients that misbehave: many that connect and say nothing, some that stop half-way through a
// request, one that stops reading its replies, requests past every size limit, and invalid UTF-8
// and NUL bytes in every part of a request. The connector holds a thread for each of them, up to
// its connection limit and until its time-outs (30 s for a request head, 2 minutes between
// requests) end them, but keeps serving everyone else, gives every thread and descriptor back once
// they go, and never loses or damages its configuration.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing_posix.h"

namespace rw::cmd {
namespace {

using namespace testing;
using rw::testing::Fetch;

const std::vector<std::pair<std::string, std::string>> kJSON{{"Content-Type", "application/json"}};

// Why this test process cannot hold n connections to a child that holds a thread for each (the
// descriptor limit, raised when it may be, or a control group's cap on tasks), or "" when it can.
std::string noRoomFor(int n) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < rlim_t(n + 200) && lim.rlim_max >= rlim_t(n + 200)) {
    lim.rlim_cur = n + 200;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < rlim_t(n + 200)) {
    return "the descriptor limit (" + std::to_string(lim.rlim_cur) + ") is below " +
           std::to_string(n + 200);
  }
  // A container may cap the tasks of its processes below one thread per connection.
  std::ifstream pidsMax("/sys/fs/cgroup/pids.max");
  if (long cap = 0; pidsMax >> cap && cap < n + 300) {
    return "the control group allows " + std::to_string(cap) + " tasks, fewer than " +
           std::to_string(n + 300);
  }
  return "";
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.WriteConfig(R"({"listen": ")" + ws_.Listen() + R"(", "actions": [
      {"name": "noop", "type": "exec", "path": "/bin/true", "states": ["answered"]}]})");
    child_ = std::make_unique<Connector>(ws_.Args(), ws_.StderrFile());
    // Idle: what it holds once it listens, before any client came.
    ASSERT_TRUE(child_->AwaitListening(ws_.Port())) << child_->Stderr();
    idleThreads_ = child_->Threads();
    idleFiles_ = child_->OpenFiles();
    ASSERT_TRUE(child_->AwaitServing(ws_.Port())) << child_->Stderr();
    saved_ = Slurp(ws_.ConfigFile());
  }

  // Others are still served: a call report, a read and a save of the configuration.
  void ExpectServing(const std::string& when) {
    EXPECT_EQ(Fetch(ws_.Port(), "GET", "/call?number=1").status, 204) << when;
    EXPECT_EQ(Fetch(ws_.Port(), "GET", "/api/config", {ws_.Key()}).status, 200) << when;
    const auto r = Fetch(ws_.Port(), "POST", "/api/config", {kJSON[0], ws_.Key()},
                         R"({"actions": [{"name": "noop", "type": "exec", "path": "/bin/true",
                             "states": ["answered"]}], "default_country": "33"})");
    EXPECT_EQ(r.status, 200) << when << ": " << r.body;
  }
  // Back to no more than the idle count of threads and descriptors once the hostile clients are
  // gone.
  void ExpectIdle(const std::string& when) {
    EXPECT_LE(SettlesTo([&] { return child_->Threads(); }, idleThreads_), idleThreads_) << when;
    EXPECT_LE(SettlesTo([&] { return child_->OpenFiles(); }, idleFiles_), idleFiles_) << when;
  }
  // The threads that a count taken at some moment holds: at least want, and no more than a few
  // besides, which the connector may be running at any moment on its own (a connection thread
  // that is ending, the reaper of a started program).
  void ExpectThreadsFor(int want, const std::string& what) {
    const int seen = RisesTo([&] { return child_->Threads(); }, want);
    EXPECT_GE(seen, want) << what;
    EXPECT_LE(seen, want + kBackgroundThreads) << what;
  }
  static constexpr int kBackgroundThreads = 3;

  void TearDown() override {
    if (!child_) return;
    EXPECT_TRUE(child_->Running()) << child_->Stderr();
    EXPECT_EQ(child_->Stop(), 0);
    // Whatever was sent, the file is one of the configurations that were accepted, whole, and the
    // next start reads it.
    const std::string file = Slurp(ws_.ConfigFile());
    EXPECT_TRUE(file.starts_with("{\n  \"listen\": ") && file.ends_with("\n}")) << file;
    EXPECT_TRUE(ws_.Strays().empty());
    Connector again(ws_.Args(), ws_.StderrFile());
    EXPECT_TRUE(again.AwaitServing(ws_.Port())) << again.Stderr();
    EXPECT_EQ(again.Stop(), 0);
    const auto bad = MalformedLines(Slurp(ws_.LogFile()));
    EXPECT_TRUE(bad.empty()) << bad.size() << " malformed log lines, first: " << bad.front();
  }

  Workspace ws_{"hostile"};
  std::unique_ptr<Connector> child_;
  int idleThreads_ = 0;
  int idleFiles_ = 0;
  std::string saved_;
};

TEST_F(HostileTest, AThousandIdleConnectionsHoldThreadsUntilTheyClose) {
  constexpr int kIdle = 1000;
  if (const std::string why = noRoomFor(kIdle); !why.empty()) GTEST_SKIP() << why;
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConn>(ws_.Port()));
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  // Every one of them is accepted and waits on a thread of its own.
  ExpectThreadsFor(idleThreads_ + kIdle, "a thread for each idle connection");
  ExpectServing("with a thousand idle connections");
  idle.clear();
  ExpectIdle("after the idle connections closed");
  ExpectServing("afterwards");
}

// Under a low descriptor limit the connection limit is lowered to keep a reserve: past it each new
// connection takes the place of the one that has kept the connector waiting longest, instead of
// taking the last descriptors; meanwhile it neither ends nor spins, and serves everyone who asks.
TEST(HostileLimitTest, MoreConnectionsThanDescriptorsNeverExhaustThem) {
  constexpr int kLimit = 64;
  Workspace ws("hostile-nofile");
  ChildOptions opts;
  opts.openFilesLimit = kLimit;
  Connector child(ws.Args(), ws.StderrFile(), opts);
  ASSERT_TRUE(child.AwaitServing(ws.Port())) << child.Stderr();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawConn>(ws.Port()));
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  const std::string full =
      "connections open, the most allowed; the one that waited longest on "
      "its client was closed to make room";
  EXPECT_TRUE(rw::testing::WaitUntil([&] {
    return child.Stderr().find(full) != std::string::npos;
  })) << child.Stderr();
  // The oldest of them went first.
  EXPECT_TRUE(idle.front()->SeesEof());
  // Descriptors stay free for the log, saving the configuration and started programs.
  EXPECT_LE(child.OpenFiles(), kLimit - 10);
  EXPECT_EQ(Fetch(ws.Port(), "GET", "/call?number=1").status, 204);
  // With nothing to do it waits: a spinning accept loop would take most of a core over this
  // second.
  const long ticks = child.CPUTicks();
  ::sleep(1);
  EXPECT_LT(child.CPUTicks() - ticks, ::sysconf(_SC_CLK_TCK) * 3 / 10);
  EXPECT_TRUE(child.Running());
  idle.clear();
  EXPECT_TRUE(child.AwaitServing(ws.Port())) << child.Stderr();
  EXPECT_EQ(child.Stop(), 0);
  EXPECT_EQ(child.Stderr().find("Too many open files"), std::string::npos) << child.Stderr();
}

// One local process that holds more connections than the connector serves at once, each kept
// alive with a handshake now and then, cannot hold the softphone off: a report is answered at
// once, and the oldest idle connection makes room for it.
TEST_F(HostileTest, HeldKeepAliveConnectionsNeverDelayAReport) {
  constexpr int kHeld = 1100;
  if (const std::string why = noRoomFor(kHeld); !why.empty()) GTEST_SKIP() << why;
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawConn>(ws_.Port()));
    auto r = held.back()->Request("GET", "/hello");
    ASSERT_EQ(r.status, 204) << i;
  }
  for (int round = 0; round < 3; ++round) {
    RawConn report(ws_.Port());
    ASSERT_TRUE(report.Send("GET /call?number=" + std::to_string(round) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto r = report.Read(false, std::chrono::seconds(1));
    ASSERT_TRUE(r.has_value()) << "round " << round << ": no reply within a second";
    EXPECT_EQ(r->status, 204);
  }
  ExpectServing("with more connections held than it serves at once");
  held.clear();
  ExpectIdle("after the held connections closed");
}

TEST_F(HostileTest, HalfSentRequestsChangeNothingAndLeaveWhenTheClientDoes) {
  const std::vector<std::string> partial{
      "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n",
      "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200\r\n\r\n"
      R"({"actions": null, "default_country": "cut-off"})",
      "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded"
      "\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nnumber=1",
      "GET /api/con",
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  for (const auto& p : partial) {
    conns.push_back(std::make_unique<RawConn>(ws_.Port()));
    ASSERT_TRUE(conns.back()->Send(p)) << p;
  }
  // Each waits for the rest of its request on a thread of its own.
  ExpectThreadsFor(idleThreads_ + static_cast<int>(partial.size()),
                   "a thread for each half-sent request");
  ExpectServing("with half-sent requests pending");
  conns.clear();
  ExpectIdle("after the half-sent requests were dropped");
  // The cut-off update was never applied.
  const auto r = Fetch(ws_.Port(), "GET", "/api/config", {ws_.Key()});
  EXPECT_EQ(r.body.find("cut-off"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"noop\""), std::string::npos) << r.body;
}

TEST_F(HostileTest, AClientThatStopsReadingBlocksOnlyItsOwnConnection) {
  // Pipelined requests for the page, with a receive buffer so small that the replies soon fill
  // it: the connection's thread then waits in a write that never completes.
  RawConn stalled(ws_.Port(), "127.0.0.1", /*receiveBuffer=*/4096);
  ASSERT_TRUE(stalled.Connected());
  std::string burst;
  for (int i = 0; i < 400; ++i) burst += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_GT(stalled.SendWhatFits(burst), 0u);
  // Its thread stays blocked in that write while the others are served, whose threads end.
  ExpectThreadsFor(idleThreads_ + 1, "the stalled connection's thread");
  ExpectServing("while a client does not read");
  const int held = SettlesTo([&] { return child_->Threads(); }, idleThreads_ + 1);
  EXPECT_LE(held, idleThreads_ + 1) << "the threads of the clients served have ended";
  EXPECT_GE(held, idleThreads_ + 1) << "the stalled connection still waits in its write";
  stalled.Close();
  ExpectIdle("after the stalled client closed");
}

// What a request may make the connector hold is bounded by what it sent, whatever its shape: a
// hundred connections with a complete head of 200,000 fields each (1.2 MB; once some 2.3 GB all
// together) and a 10 MiB form of five million pairs (once some 200 MB).
TEST_F(HostileTest, ManyFieldsAndPairsKeepMemoryBounded) {
  const long before = child_->PeakResidentKiB();
  ASSERT_GT(before, 0);
  std::string head = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 200'000; ++i) head += "X:" + std::to_string(i % 10) + "\r\n";
  head += "\r\n";
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<RawConn>(ws_.Port()));
    ASSERT_TRUE(held.back()->Send(head, std::chrono::seconds(60))) << i;
    const auto r = held.back()->Read();
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(r->status, 431) << i;
  }
  std::string form;
  form.reserve(10 * 1024 * 1024);
  while (form.size() + 2 <= 10 * 1024 * 1024) form += "a&";
  const auto r = Fetch(ws_.Port(), "POST", "/call?number=1",
                       {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
  EXPECT_EQ(r.status, 204);
  const long grown = child_->PeakResidentKiB() - before;
  // The form's own 10 MiB, the heads' 64 KiB each, and the sanitizers' bookkeeping of them.
  EXPECT_LT(grown, 160 * 1024) << "KiB";
  held.clear();
  ExpectServing("after many fields and pairs");
}

TEST_F(HostileTest, OversizedHeadersAndBodiesAreRefusedAndChangeNothing) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::string bigHeader(2 * 1024 * 1024, 'a');
  const std::string key = ws_.Key().first + ": " + ws_.Key().second + "\r\n";
  const std::string bigBody(11 * 1024 * 1024, ' ');
  const std::vector<Case> cases{
      {"header value past the limit",
       "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + bigHeader + "\r\n\r\n", 431},
      {"target past the limit", "GET /call?number=" + bigHeader + " HTTP/1.1\r\n\r\n", 431},
      {"configuration body past the limit",
       "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key +
           "Content-Length: " + std::to_string(bigBody.size()) + "\r\n\r\n" + bigBody,
       400},
      {"chunked configuration body past the limit",
       "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key +
           "Transfer-Encoding: chunked\r\n\r\n" +
           [&] {
             std::string chunks;
             for (int i = 0; i < 11; ++i) {
               chunks += "100000\r\n" + std::string(1024 * 1024, ' ') + "\r\n";
             }
             return chunks + "0\r\n\r\n";
           }(),
       400},
      {"form body past the limit",
       "POST /call?number=7 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(bigBody.size()) + "\r\n\r\n" + bigBody,
       204},
      {"announced body past the limit, held back for 100-continue",
       "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key +
           "Expect: 100-continue\r\nContent-Length: 999999999999\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    RawConn conn(ws_.Port());
    ASSERT_TRUE(conn.Connected()) << c.name;
    // The server may answer and close before it has read everything; what it sent still counts.
    conn.Send(c.request, std::chrono::seconds(60));
    const std::string reply = conn.ReadToClose(std::chrono::seconds(60));
    EXPECT_EQ(StatusOf(reply), c.status) << c.name << ": " << reply.substr(0, 200);
    EXPECT_EQ(Slurp(ws_.ConfigFile()), saved_) << c.name;
  }
  ExpectServing("after oversized requests");
  ExpectIdle("after oversized requests");
}

TEST_F(HostileTest, InvalidUTF8AndNULBytesInEveryFieldAreServedOrRefused) {
  using namespace std::string_literals;
  const std::string bad = "\xff\xfe\xc3\x28\xed\xa0\x80"s + '\0' + "\x01";
  const std::string key = ws_.Key().first + ": " + ws_.Key().second + "\r\n";
  // A request with a body of exactly its announced length, closed after the reply.
  const auto post = [](const std::string& target, const std::string& headers,
                       const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::vector<std::string> requests{
      "G\xffT /hello HTTP/1.1\r\n\r\n",
      "GET /he" + bad + "llo HTTP/1.1\r\n\r\n",
      "GET /call?number=" + bad + " HTTP/1.1\r\n\r\n",
      "GET /call?number=%FF%FE%00%C3%28&name=%ED%A0%80%0A%0D HTTP/1.1\r\nConnection: close\r\n\r\n",
      "GET /%FF%00/call HTTP/1.1\r\nConnection: close\r\n\r\n",
      "GET /call?x=1 HTTP/1.1\r\nX-N" + bad + "ame: 1\r\n\r\n",
      "GET /call?number=2 HTTP/1.1\r\nOrigin: https://a" + bad +
          ".example\r\nConnection: close\r\n\r\n",
      "GET /hello HTTP/1.1\r\nOrigin: \xc3\x28\x80\r\nConnection: close\r\n\r\n",
      "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1" + bad + "\r\nConnection: close\r\n\r\n",
      post("/call", "Content-Type: application/x-www-form-urlencoded\r\n",
           "number=" + bad + "&name=%00%FF%C0%AF&dir" + bad + "=1"),
      post("/call", "Content-Type: application/x-www-form-" + bad + "\r\n", "number=3"),
      post("/api/test", key, "{\"number\": \"" + bad + "\", \"name\": \"\\u0000\\ud800\"}"),
      post("/api/config", key, "{\"a"s + '\0' + "\xff\":1, \"actions\": \"\xff\"}"),
  };
  for (const auto& req : requests) {
    RawConn conn(ws_.Port());
    ASSERT_TRUE(conn.Connected());
    conn.Send(req);
    const std::string reply = conn.ReadToClose(std::chrono::seconds(5));
    // Answered, with a status; and the server is still up for the next one.
    EXPECT_NE(StatusOf(reply), 0) << ::testing::PrintToString(req);
    EXPECT_EQ(Fetch(ws_.Port(), "OPTIONS", "/hello").status, 204) << ::testing::PrintToString(req);
  }

  // A configuration whose every text holds invalid UTF-8 and NUL: saved as valid JSON, the broken
  // bytes written as U+FFFD and the NUL escaped, and read back by the next start (TearDown).
  const std::string raw = "n\xff\xc3\x28\\u0000\xed\xa0\x80";
  const auto r = Fetch(ws_.Port(), "POST", "/api/config", {kJSON[0], ws_.Key()},
                       R"({"default_country": ")" + raw + R"(", "actions": [{"name": ")" + raw +
                           R"(", "type": ")" + raw + R"(", "states": [")" + raw +
                           R"("], "path": ")" + raw + R"(", "args": [")" + raw + R"("], "dir": ")" +
                           raw + R"(", "url": ")" + raw + R"("}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string file = Slurp(ws_.ConfigFile());
  EXPECT_EQ(file.find('\0'), std::string::npos);
  EXPECT_EQ(file.find('\xff'), std::string::npos);
  EXPECT_NE(file.find("\"name\": \"n\xef\xbf\xbd\xef\xbf\xbd(\\u0000"), std::string::npos) << file;
  // A call against that configuration: the action's type has no runner and the state never
  // matches; nothing runs, nothing breaks.
  EXPECT_EQ(Fetch(ws_.Port(), "GET", "/call?number=%00&state=%FF").status, 204);
  ExpectIdle("after the malformed requests");
}

}  // namespace
}  // namespace rw::cmd
