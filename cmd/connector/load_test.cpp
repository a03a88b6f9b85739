// The connector under a mixed load of every route the plugin and the page use, over 128 keep-alive
// connections at once, in rounds of a fixed length: every request must get its expected reply,
// and between rounds the process must come back to its idle threads and descriptors, with resident
// memory flat across the three rounds that follow a first one that warms it up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait.h"
#include "testing_posix.h"

namespace rw::cmd {
namespace {

using namespace testing;
using Client = rw::testing::Conn;
using rw::testing::WaitUntil;

constexpr int kConnections = 128;
constexpr auto kRoundLength = std::chrono::seconds(4);
constexpr int kRounds = 4;  // the first warms up

// Two actions that cost nothing: a program that ends at once, for answered inbound calls only,
// and a URL that no call the load sends ever matches, so that no browser is ever started.
const char* kActions = R"([
  {"name": "noop", "type": "exec", "path": "/bin/true", "args": ["{number}"],
   "states": ["answered"], "directions": ["inbound"]},
  {"name": "never", "type": "url", "url": "https://crm.example/?n={e164}", "states": ["never"]}])";

struct Outcome {
  std::atomic<long> sent{0};
  std::atomic<long> failed{0};
  std::mutex mu;
  std::string firstFailure;

  void Check(const std::string& what, int want, const rw::testing::Reply& got) {
    ++sent;
    if (got.status == want) return;
    if (++failed == 1) {
      std::lock_guard lock(mu);
      firstFailure = what + ": status " + std::to_string(got.status) + " " + got.body;
    }
  }
};

// One connection's share of the load: once connected (counted in connected), it waits for the
// round's deadline from start, then sends the routes in turn, with a configuration save one request
// in 32 and a started program one in 32, until the deadline.
void drive(std::uint16_t port, int id,
           std::shared_future<std::chrono::steady_clock::time_point> start,
           const std::pair<std::string, std::string>& key, std::atomic<int>& connected,
           Outcome& out) {
  const std::vector<std::pair<std::string, std::string>> form{
      {"Content-Type", "application/x-www-form-urlencoded"}};
  const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"},
                                                              key};
  try {
    Client c(port);
    ++connected;
    const auto deadline = start.get();
    for (long n = id; std::chrono::steady_clock::now() < deadline; ++n) {
      const std::string num = std::to_string(n);
      if (n % 32 == 0) {
        const std::string body = std::string(R"({"actions": )") + kActions +
                                 R"(, "default_country": ")" + (n % 64 ? "33" : "+41") + "\"}";
        out.Check("POST /api/config", 200, c.Request("POST", "/api/config", json, body));
      } else if (n % 32 == 16) {
        out.Check("/call answered", 204,
                  c.Request("GET", "/call?number=" + num + "&direction=inbound&state=answered"));
      } else if (n % 5 == 0) {
        out.Check("GET /call", 204, c.Request("GET", "/call?number=%2B33+6+12&name=Load+" + num));
      } else if (n % 5 == 1) {
        out.Check(
            "POST /call", 204,
            c.Request("POST", "/call", form, "number=0612" + num + "&name=L%C3%A9a&state=ringing"));
      } else if (n % 5 == 2) {
        out.Check("/hello", 204,
                  c.Request("GET", "/hello", {{"Origin", "https://softphone.example"}}));
      } else if (n % 5 == 3) {
        out.Check(n % 2 ? "GET /api/config" : "GET /api/calls", 200,
                  c.Request("GET", n % 2 ? "/api/config" : "/api/calls", {key}));
      } else {
        out.Check(
            "POST /api/test", 204,
            c.Request("POST", "/api/test", json, R"({"number": ")" + num + R"(", "name": "T"})"));
      }
    }
  } catch (const std::exception& e) {
    ++out.failed;
    std::lock_guard lock(out.mu);
    if (out.firstFailure.empty()) out.firstFailure = std::string("connect: ") + e.what();
  }
}

TEST(LoadTest, MixedLoadOver128ConnectionsFailsNothingAndReturnsToIdle) {
  Workspace ws("load");
  ws.WriteConfig(R"({"listen": ")" + ws.Listen() + R"(", "actions": )" + kActions + "}");
  // Quarantine off: freed memory is reused at once, as without the sanitizer, so that resident
  // memory shows less of what AddressSanitizer holds back.
  const char* asan = std::getenv("ASAN_OPTIONS");
  ChildOptions opts;
  opts.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                     ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  Connector c(ws.Args(), ws.StderrFile(), opts);
  // Idle: what it holds once it listens, before any client came.
  ASSERT_TRUE(c.AwaitListening(ws.Port())) << c.Stderr();
  const int idleThreads = c.Threads();
  const int idleFiles = c.OpenFiles();
  ASSERT_TRUE(c.AwaitServing(ws.Port())) << c.Stderr();
  ASSERT_GT(idleThreads, 0);
  ASSERT_GT(idleFiles, 0);

  std::vector<long> rss;
  for (int round = 0; round < kRounds; ++round) {
    Outcome out;
    std::promise<std::chrono::steady_clock::time_point> start;
    const auto deadline = start.get_future().share();
    std::atomic<int> connected{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.emplace_back(drive, ws.Port(), i, deadline, ws.Key(), std::ref(connected),
                           std::ref(out));
    }
    // One thread per open connection, all of them open at once...
    EXPECT_TRUE(WaitUntil([&] { return connected == kConnections; })) << "round " << round;
    const int peakThreads = RisesTo([&] { return c.Threads(); }, idleThreads + kConnections);
    EXPECT_GE(peakThreads, idleThreads + kConnections) << "round " << round;
    start.set_value(std::chrono::steady_clock::now() + kRoundLength);
    for (auto& t : clients) t.join();

    EXPECT_EQ(out.failed, 0) << "round " << round << ": " << out.firstFailure;
    EXPECT_GT(out.sent, kConnections) << "round " << round;
    // ...and none left once the connections are closed and the started programs have ended.
    EXPECT_LE(SettlesTo([&] { return c.Threads(); }, idleThreads), idleThreads)
        << "round " << round;
    EXPECT_LE(SettlesTo([&] { return c.OpenFiles(); }, idleFiles), idleFiles) << "round " << round;
    rss.push_back(c.ResidentKiB());
    std::cout << "round " << round << ": " << out.sent << " requests, peak threads " << peakThreads
              << ", resident " << rss.back() << " KiB\n";
  }

  // The warm-up round grows the allocator's arenas and the thread stacks to their working size;
  // after it, resident memory stays flat. Without sanitizers (measured: 4.6 to 4.8 MiB after the
  // second round, +0.15 MiB two rounds later, 22,000 to 26,000 requests a round) the allowance of
  // 1 MiB catches a leak of some 20 bytes per request. AddressSanitizer's memory drifts by itself,
  // whatever the connector does, as new threads touch fresh shadow memory for their stacks and its
  // allocator keeps what it once mapped (measured: 43 to 51 MiB after the second round, +2 to +3
  // MiB two rounds later, 4,000 to 8,000 requests a round); under it the bound catches only gross
  // leaks, of half a kilobyte or more per request. On a machine busy with other work its rounds
  // churn
// through more threads for fewer requests (measured: +8.4 MiB over two rounds of 3,700 and 4,000
// requests), hence the margin.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kAllowanceKiB = 16 * 1024;
#else
  constexpr long kAllowanceKiB = 1024;
#endif
  for (int round = 2; round < kRounds; ++round) {
    EXPECT_LE(rss[round], rss[1] + kAllowanceKiB)
        << "round " << round << ": " << rss[1] << " KiB -> " << rss[round] << " KiB";
  }

  EXPECT_EQ(c.Stop(), 0);
  // The last save wrote a whole file that the next start reads.
  const std::string file = Slurp(ws.ConfigFile());
  EXPECT_TRUE(file.starts_with("{\n") && file.ends_with("\n}")) << file;
  EXPECT_NE(file.find("\"name\": \"noop\""), std::string::npos) << file;
  EXPECT_TRUE(ws.Strays().empty());
  const auto bad = MalformedLines(Slurp(ws.LogFile()));
  EXPECT_TRUE(bad.empty()) << bad.size() << " malformed log lines, first: " << bad.front();
}

}  // namespace
}  // namespace rw::cmd
