/*
 * Drives a running bridge through HTTP requests to its local port and checks three things against
 * each other: the reply, the calls that reached the recording action, and the log lines. Each test
 * calls start, with an allow-list of origins where the policy matters, before it sends anything.
 * The recorded calls are taken away by each look, so a test that loops over cases empties them in
 * every round that dispatches. The handlers log and dispatch before they return their reply, which
 * is why most checks can follow a request at once without waiting.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/testing.h"
#include "testing/wait.h"
#include "text/text.h"

namespace rw::server {
namespace {

using testing::BridgeTest;

// The calls that the recording action was handed since the last look.
std::vector<call::Call> takeCalls() {
  return testing::TakeCalls();
}

// The headers are taken by value and moved on, so a test can pass a braced list or a vector it
// still needs.
auto Fetch(std::uint16_t port, const std::string& method, const std::string& target,
           std::vector<std::pair<std::string, std::string>> headers = {},
           const std::string& body = "") {
  return rw::testing::Fetch(port, method, target, std::move(headers), body);
}

// Each connection has a thread of its own, which logs its reports and ends with the connection:
// nothing that such a thread used may be touched after it has ended (a thread_local object with a
// destructor is, under MinGW-w64). Many short connections, while other threads allocate and free
// memory that would take over what an ended thread gave back, and every report is answered.
TEST_F(BridgeTest, ShortConnectionsThatLogLeaveNothingBehind) {
  start();
  std::atomic<bool> done{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 2; ++t) {
    churn.emplace_back([&] {
      std::vector<std::string> held(64);
      // Each round replaces one of 64 held strings, which frees a block allocated 64 rounds
      // earlier. The lengths run from 16 to 527 characters; 16 is already too long for libstdc++
      // to keep inside the string object, so the heap is used every time.
      for (std::size_t i = 0; !done; ++i) held[i % held.size()] = std::string(16 + i % 512, 'x');
    });
  }
  constexpr int kClients = 4, kEach = 75;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    // t is captured by value because the loop changes it while the threads already started are
    // still running.
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The numbers do not repeat between clients: client 0 sends 0 to 74, and client 3 sends
        // 225 to 299.
        const auto r = Fetch(port_, "GET", "/call?name=Ann&number=" + std::to_string(t * kEach + i),
                             {{"Origin", "https://softphone.example"}});
        if (r.status == 204) ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  // Set only after the clients are joined, so that memory keeps changing hands for as long as
  // reports are being made. The churning threads loop until they see it, so joining them earlier
  // would never return.
  done = true;
  for (auto& c : churn) c.join();
  EXPECT_EQ(answered, kClients * kEach);
  // A reply of 204 is given after the dispatch, so with all clients joined the 300 calls are
  // already recorded.
  EXPECT_EQ(takeCalls().size(), static_cast<std::size_t>(kClients * kEach));
}

TEST_F(BridgeTest, PreflightsAnswerWithTheCrossOriginHeaders) {
  start({"https://softphone.example"});
  // The origin is not on the allow-list, yet the preflight succeeds: handleCall answers OPTIONS
  // before it looks at the origin. The refusal comes with the report itself.
  auto call = Fetch(port_, "OPTIONS", "/call", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(call.status, 204);
  EXPECT_EQ(call.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(call.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(call.header("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(call.body, "");

  auto hello = Fetch(port_, "OPTIONS", "/hello");
  EXPECT_EQ(hello.status, 204);
  EXPECT_EQ(hello.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(hello.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  // Only "/call" names a request header that pages may send; "/hello" sets no such permission.
  EXPECT_FALSE(hello.has("Access-Control-Allow-Headers"));

  // Both handlers return from OPTIONS before they log, note the time or dispatch, so a preflight
  // leaves no trace.
  EXPECT_TRUE(logs_.Lines().empty());
  EXPECT_TRUE(takeCalls().empty());
}

TEST_F(BridgeTest, RefusedOriginGetsForbiddenWithTheAllowOriginHeader) {
  start({"https://softphone.example"});
  auto r = Fetch(port_, "POST", "/call?number=1", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden\n");
  // handleCall sets this header before the origin check, so that a refusal carries it as well and
  // a page can read the 403 instead of a bare network error.
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(takeCalls().empty());
  auto lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "level=WARN msg=\"rejected /call: origin not allowed\" origin=https://evil.example "
      "remote=127.0.0.1:"))
      << lines[0];
}

TEST_F(BridgeTest, HandshakeLogsRemoteAndOrigin) {
  start();
  // "null" is the literal text that browsers send for an opaque origin. The handshake has no
  // allow-list check, so it is answered and logged like other origins.
  auto r = Fetch(port_, "POST", "/hello", {{"Origin", "null"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  auto lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("level=INFO msg=\"plugin handshake (hello)\" remote=127.0.0.1:"));
  EXPECT_TRUE(lines[0].ends_with(" origin=null")) << lines[0];
}

// The table covers the ways a report's values are found. Lowercase "options" is not the preflight
// method, so it counts as a report, as HEAD does. A JSON body is not read as a form, which leaves
// the number empty. With both a body and a query, the body's values come first: number is [body
// query], so "body" wins. An empty "state=" is treated like a missing one and becomes "ringing".
TEST_F(BridgeTest, ReportsBecomeCallsWithDefaults) {
  start();
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string method, target, contentType, body;
    call::Call want;
    // The form as the log shows it: keys in alphabetical order, each with all its values, and the
    // whole in quotes where it contains a space.
    std::string fields;
  } cases[] = {
      {"GET",
       "/call?number=42&name=Ann",
       "",
       "",
       {"42", "Ann", "inbound", "ringing"},
       "\"map[name:[Ann] number:[42]]\""},
      {"HEAD", "/call?number=42", "", "", {"42", "", "inbound", "ringing"}, "map[number:[42]]"},
      {"options", "/call?number=7", "", "", {"7", "", "inbound", "ringing"}, "map[number:[7]]"},
      {"POST",
       "/call",
       "application/json",
       R"({"number":"1"})",
       {"", "", "inbound", "ringing"},
       "map[]"},
      {"POST",
       "/call?number=query",
       form,
       "number=body&name=Jean+Dupont&state=&direction=outbound",
       {"body", "Jean Dupont", "outbound", "ringing"},
       "\"map[direction:[outbound] name:[Jean Dupont] number:[body query] state:[]]\""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
    auto r = Fetch(port_, c.method, c.target, headers, c.body);
    EXPECT_EQ(r.status, 204) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "");
    auto got = takeCalls();
    // Must be an ASSERT: the lines below index got[0], which does not exist when nothing was
    // dispatched.
    ASSERT_EQ(got.size(), 1u) << c.method << " " << c.target;
    EXPECT_EQ(got[0].Number, c.want.Number);
    EXPECT_EQ(got[0].Name, c.want.Name);
    EXPECT_EQ(got[0].Direction, c.want.Direction);
    EXPECT_EQ(got[0].State, c.want.State);
  }
  auto lines = logs_.Lines();
  std::vector<std::string> received;
  for (const auto& l : lines) {
    // Dispatched actions log lines too, so only the reports' own lines are kept. The requests ran
    // one after another, so line i belongs to case i.
    if (l.starts_with("level=INFO msg=\"call received\"")) received.push_back(l);
  }
  ASSERT_EQ(received.size(), std::size(cases));
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i],
              "level=INFO msg=\"call received\" fields=" + cases[i].fields + " origin=\"\"");
  }
}

// An allow-list entry is trimmed and compared without regard to case, but as a whole string.
// Surrounding blanks and "SOFTPHONE" therefore still match, while a trailing slash or an explicit
// ":443" does not, even though it names the same site. A report without an Origin passes with or
// without a list, because these requests carry no Sec-Fetch headers either.
TEST_F(BridgeTest, OriginPolicy) {
  struct Case {
    std::vector<std::string> allowed;
    std::string origin;  // empty: no header
    int status;
    std::vector<std::string> warnings;
  } cases[] = {
      {{"https://softphone.example"}, "", 204, {}},
      {{}, "", 204, {}},
      {{},
       "https://any.example",
       204,
       {"level=WARN msg=\"accepting /call from unverified origin; set allowed_origins to lock "
        "down\" origin=https://any.example"}},
      {{" https://SOFTPHONE.example\t"}, "https://softphone.example", 204, {}},
      {{"https://softphone.example/"}, "https://softphone.example", 403, {}},
      {{"https://softphone.example:443"}, "https://softphone.example", 403, {}},
  };
  for (const auto& c : cases) {
    start(c.allowed);
    // A capture for each case, so that a warning from an earlier case cannot be counted here.
    log::Capture logs;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    auto r = Fetch(port_, "GET", "/call?number=1", headers);
    EXPECT_EQ(r.status, c.status) << c.origin;
    auto lines = logs.Lines();
    std::vector<std::string> warnings;
    for (const auto& l : lines) {
      if (l.find("unverified") != std::string::npos) warnings.push_back(l);
    }
    // Compared as whole lists, so the cases with an empty list also prove that no warning is
    // logged: for a missing origin, for a listed one and for a refused one.
    EXPECT_EQ(warnings, c.warnings) << c.origin;
    if (c.status == 204) {
      // The warning, when there is one, comes before the report's own line.
      ASSERT_FALSE(lines.empty());
      // The action's own line may follow the report's, so "call received" is looked for in the
      // last line and the one before it.
      EXPECT_TRUE(lines.back().find("call received") != std::string::npos ||
                  lines[lines.size() - 2].find("call received") != std::string::npos);
      EXPECT_EQ(takeCalls().size(), 1u);
    }
    stop();
  }
}

// A page that sends its own tab to /call (a top-level navigation) carries no Origin, only what
// the browser says of where the request comes from.
TEST_F(BridgeTest, BrowserRequestsWithoutOriginAreHeldToTheAllowList) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // What a browser sends when another site's page navigates a tab here; used both with and without
  // an allow-list.
  const Headers navigation{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}};
  // Without an Origin, a Sec-Fetch-Site other than "none" or a Sec-Fetch-Mode of "navigate" is
  // enough for a refusal while a list is set. The typed address fails by its mode although its
  // site is "none"; the tool that sends "none" alone passes. Once an Origin is present, the list
  // decides and the Sec-Fetch headers do not count.
  struct Case {
    std::string name;
    std::vector<std::string> allowed;
    Headers headers;
    int status;
  } cases[] = {
      {"cross-site navigation", {"https://softphone.example"}, navigation, 403},
      {"typed address",
       {"https://softphone.example"},
       {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}},
       403},
      {"same-site image",
       {"https://softphone.example"},
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}},
       403},
      {"plugin, no Sec-Fetch", {"https://softphone.example"}, {}, 204},
      {"tool saying none", {"https://softphone.example"}, {{"Sec-Fetch-Site", "none"}}, 204},
      {"allowed page with its Origin",
       {"https://softphone.example"},
       {{"Origin", "https://softphone.example"},
        {"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "cors"}},
       204},
      {"no allow-list", {}, navigation, 204},
  };
  for (const auto& c : cases) {
    start(c.allowed);
    log::Capture logs;
    auto r = Fetch(port_, "GET", "/call?number=1&name=--injected", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    const auto lines = logs.Lines();
    // This is the configuration of the bridge started for this case; its Secret serves as the key
    // for "/api/calls" below.
    const auto calls = bridge_->snapshot();  // keeps the server's state in view
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n") << c.name;
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << c.name;
      ASSERT_FALSE(lines.empty()) << c.name;
      EXPECT_TRUE(lines.front().starts_with(
          "level=WARN msg=\"rejected /call: origin not allowed\" origin=\"\" remote=127.0.0.1:"))
          << c.name << ": " << lines.front();
      EXPECT_TRUE(takeCalls().empty()) << c.name;
      // The refused report is added to the record before the 403 goes out, so it can be read back
      // at once.
      const auto history =
          Fetch(port_, "GET", "/api/calls", {{"Authorization", "Bearer " + calls->Secret}});
      // The entry shows the defaults "inbound" and "ringing" although the report was never
      // dispatched: a refused report is parsed the same way for the record.
      EXPECT_NE(
          history.body.find(
              R"("name":"--injected","direction":"inbound","state":"ringing","origin":"","source":"plugin","outcome":"rejected")"),
          std::string::npos)
          << c.name << ": " << history.body;
    } else {
      EXPECT_EQ(takeCalls().size(), 1u) << c.name;
    }
    stop();
  }
}

// Handler sets the framing and content policies before it routes, so they must appear on each
// status alike, from the page to the redirect. The table also depends on the order of checks:
// cross-site gives 403 before the key is looked at, a missing key gives 401, and the wrong method
// gives 405 only to a request that has the key.
TEST_F(BridgeTest, NoReplyMayBeFramedAndThePageLoadsNothingFromElsewhere) {
  start({"https://softphone.example"});
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"GET", "/", {}, 200},
      {"POST", "/?x=1", {}, 200},
      {"GET", "/hello", {}, 204},
      {"OPTIONS", "/call", {}, 204},
      {"GET", "/call?number=1", {}, 204},
      {"GET", "/call", {{"Origin", "https://evil.example"}}, 403},
      {"GET", "/api/config", {}, 401},
      {"GET", "/api/config", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", "/api/config", {{"Authorization", "Bearer " + bridge_->snapshot()->Secret}}, 200},
      {"HEAD", "/api/test", {{"Authorization", "Bearer " + bridge_->snapshot()->Secret}}, 405},
      {"GET", "/nope", {}, 404},
      {"GET", "//call", {}, 307},
  };
  for (const auto& c : cases) {
    auto r = Fetch(port_, c.method, c.target, c.headers);
    const std::string what = c.method + " " + c.target;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << what;
    const std::string policy = r.header("Content-Security-Policy");
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << what << ": " << policy;
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << what << ": " << policy;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << what << ": " << policy;
    // A query does not change the route, so "/?x=1" is the page too. "/nope" reaches the same
    // handler but is refused before the wider policy is set, so it belongs in the other branch.
    if (c.target == "/" || c.target.starts_with("/?")) {
      // The page's own script and style by hash, its requests to its own origin, nothing more.
      EXPECT_NE(policy.find("script-src 'sha256-"), std::string::npos) << policy;
      EXPECT_NE(policy.find("style-src 'sha256-"), std::string::npos) << policy;
      EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
    } else {
      EXPECT_EQ(policy, "default-src 'none'; frame-ancestors 'none'") << what;
    }
  }
}

// Logging shortens what it shows, but the call is built from the full form. Each case therefore
// checks both sides: the number arrives whole, and the lines stay short and show the cut.
TEST_F(BridgeTest, ReportsOfAnySizeLeaveShortLogLinesAndDispatchWholeValues) {
  start();
  const std::string form = "application/x-www-form-urlencoded";
  const std::string mark(text::kCutMark);
  std::string many;  // 100,000 pairs
  // Only seven different keys, k0 to k6, so most pairs add another value to a key already seen.
  for (int i = 0; i < 100'000; ++i)
    many += "k" + std::to_string(i % 7) + "=" + std::to_string(i) + "&";
  struct Case {
    std::string what, body, origin;
    // In the case of 100,000 pairs, "number=42" comes last, long after the log has stopped
    // listing, and must still reach the action.
    std::string number;  // what Dispatch must get
    std::string shown;   // what some line shows of the cut
  } cases[] = {
      {"a 10 MiB number of control bytes", "number=" + std::string(http::kMaxBody - 7, '\x01'), "",
       std::string(http::kMaxBody - 7, '\x01'), mark},
      {"a 10 MiB name of two-byte characters",
       "name=" +
           [] {
             // Each character takes two bytes, so the loop stops before a half one. "name=" takes
             // the other 5 bytes, which keeps the body within http::kMaxBody; the number case
             // fills it exactly, with 7 bytes for "number=".
             std::string s;
             while (s.size() + 2 <= http::kMaxBody - 5) s += "\u00e9";
             return s;
           }(),
       "", "", mark},
      {"100,000 pairs", many + "number=42", "", "42", " more)]"},
      {"1 MiB keys and a 32 KiB origin",
       std::string(1 << 20, 'k') + "=1&" + std::string(1 << 20, 'j') + "=2&number=7",
       std::string(32 * 1024, 'o'), "7", "origin=" + std::string(256, 'o') + mark},
  };
  for (const auto& c : cases) {
    log::Capture logs;
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", form}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    auto r = Fetch(port_, "POST", "/call", headers, c.body);
    EXPECT_EQ(r.status, 204) << c.what;
    auto got = takeCalls();
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].Number, c.number) << c.what;
    const auto lines = logs.Lines();
    ASSERT_GE(lines.size(), 2u) << c.what;  // "call received" and "action ran" at least
    bool shown = false;
    for (const auto& line : lines) {
      // The limit is 16,344 bytes for a line, against bodies of megabytes. A failure prints just
      // the first 200 bytes of the line.
      EXPECT_LT(line.size(), 16u * 1024 - 40) << c.what << ": " << line.substr(0, 200);
      shown = shown || line.find(c.shown) != std::string::npos;
    }
    EXPECT_TRUE(shown) << c.what;
  }
  // The count of what the form map left out.
  log::Capture logs;
  // Sent without an Origin, so no warning about an unverified one comes first and lines[0] is the
  // report's line.
  ASSERT_EQ(Fetch(port_, "POST", "/call", {{"Content-Type", form}}, many).status, 204);
  takeCalls();
  const auto lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  // 99,968 of the 100,000 pairs are left out, so the line lists 32. The empty piece after the
  // final "&" is not a pair.
  EXPECT_NE(lines[0].find(" (+99968 more)]\""), std::string::npos) << lines[0];
}

TEST_F(BridgeTest, PathsOutsideTheTableAndNonCanonicalPaths) {
  start();
  // No route matches these exactly, so they go to the handler of "/", which refuses every path but
  // its own. That route has no guard, so "/api/config/" gets a 404 without a key, not a 401.
  for (const char* path : {"/hello/", "/Call", "/index.html", "/favicon.ico", "/api/config/"}) {
    auto r = Fetch(port_, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.header("X-Error-Code"), "not_found") << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  auto r = Fetch(port_, "GET", "//call?number=42&name=A%20B");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("Location"), "/call?number=42&name=A%20B");
  // The redirect is only reported back, not followed, so the call must not have been dispatched.
  EXPECT_TRUE(takeCalls().empty());
}

// Another program floods the connector with refused requests, reports from an origin that is not
// allowed (403) and API requests with a wrong key (401), while the softphone's real reports come
// in: the refusals' lines are left out beyond their own rate and said to be, but every real report
// and its action keep their lines.
TEST_F(BridgeTest, AFloodOfRefusedRequestsCostsNoReportItsLines) {
  start({"https://softphone.example"});
  // This local flag hides the fixture's stop() for the rest of the test.
  std::atomic<bool> stop{false};
  // sent counts the replies received, unexpected those with the wrong status, and broken the
  // requests that got no reply.
  std::atomic<int> sent{0}, unexpected{0}, broken{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 2; ++t) {
    // Each flooding thread keeps one connection, as a flooding program would: no port is used
    // up by connections closed by the thousand.
    flood.emplace_back([&, t] {
      auto conn = std::make_unique<rw::testing::Conn>(port_);
      for (int i = 0; !stop; ++i) {
        // The threads start on opposite kinds, thread 0 with a report and thread 1 with an API
        // request, and then alternate, so both kinds of refusal arrive throughout.
        const bool call = (i + t) % 2 == 0;
        const auto r =
            call ? conn->Request("POST", "/call?number=666", {{"Origin", "https://evil.example"}})
                 : conn->Request("GET", "/api/config", {{"Authorization", "Bearer wrong"}});
        if (r.status == 0) {  // the connection broke before its reply: refused or not, unknown
          ++broken;
          conn = std::make_unique<rw::testing::Conn>(port_);
          continue;
        }
        if (r.status != (call ? 403 : 401)) ++unexpected;
        ++sent;
      }
    });
  }
  // The reports come in spread over the flood, each after another few hundred refusals.
  constexpr int kReports = 10, kRefusalsBetween = 250;
  // The numbers 5550100 to 5550109 identify each real report in the log and cannot be confused
  // with the flood's 666.
  const auto number = [](int i) { return std::to_string(5550100 + i); };
  int answered = 0;
  bool spread = true;
  for (int i = 0; i < kReports; ++i) {
    // Report i waits for (i + 1) * 250 refusals: the first for 250, the last for 2,500. Once a
    // wait fails, the later ones are skipped and the reports go out without waiting; spread
    // records the failure.
    spread = spread && rw::testing::WaitUntil([&] { return sent >= (i + 1) * kRefusalsBetween; });
    answered +=
        Fetch(port_, "GET", "/call?number=" + number(i), {{"Origin", "https://softphone.example"}})
            .status == 204;
  }
  // The flood goes on until lines of it have been left out and said to be.
  const auto refusals = [&] {
    struct {
      int written = 0, summaries = 0;
      long leftOut = 0;
    } seen;
    // Static because refusals() is polled and the pattern need be compiled only once. It accepts
    // summaries of kind "refused" alone, and its group holds the number of lines that summary
    // stands for.
    static const std::regex summary(
        R"(^level=WARN msg="log lines left out" kind=refused count=(\d+) requests_per_second=50$)");
    for (const auto& l : logs_.Lines()) {
      std::smatch m;
      if (std::regex_search(l, m, summary)) {
        ++seen.summaries;
        seen.leftOut += std::stol(m[1]);
      }
      // Adds one for each refusal written out, whether of "/call" or of the API, since both
      // messages begin with "rejected ".
      seen.written += l.find("msg=\"rejected ") != std::string::npos;
    }
    return seen;
  };
  // The result is kept and checked after the joins. An assertion that returned here would destroy
  // threads that are still joinable, which ends the program.
  const bool said = rw::testing::WaitUntil([&] { return refusals().summaries > 0; });
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_TRUE(spread);
  EXPECT_TRUE(said);
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(answered, kReports);
  // Exactly the ten real reports: a flooding report is refused before any dispatch.
  EXPECT_EQ(takeCalls().size(), static_cast<std::size_t>(kReports));
  // Each refusal logs one line: it is written or said to be left out.
  EXPECT_TRUE(rw::testing::WaitUntil([&] {
    // A summary can come later than the last reply, so the sum is polled. A broken request may or
    // may not have been logged, which leaves a range: with 3,000 sent and 2 broken, 400 written
    // and 2,601 left out make 3,001, which passes.
    const auto seen = refusals();
    return seen.written + seen.leftOut >= sent && seen.written + seen.leftOut <= sent + broken;
  })) << refusals().written
      << " written and " << refusals().leftOut << " left out of " << sent << " (" << broken
      << " broken off)";
  const auto lines = logs_.Lines();
  for (int i = 0; i < kReports; ++i) {
    // Both parts must stand in the same line, so one report's number cannot vouch for another kind
    // of line.
    const auto has = [&](std::string_view start, std::string_view part) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.starts_with(start) && l.find(part) != std::string::npos;
      });
    };
    EXPECT_TRUE(has("level=INFO msg=\"call received\"", "number:[" + number(i) + "]")) << i;
    // The action's outcome is logged under the accepted report's budget, not the refusals', so it
    // must be there however hard the flood pressed.
    EXPECT_TRUE(has("level=INFO msg=\"action ran\"", "number=" + number(i))) << i;
  }
}

}  // namespace
}  // namespace rw::server
