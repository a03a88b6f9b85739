#include "server/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/testing.h"

namespace rw::server {
namespace {

using testing::BridgeTest;

// The calls that the recording action was handed since the last look.
std::vector<call::Call> takeCalls() {
  return testing::TakeCalls();
}

auto Fetch(std::uint16_t port, const std::string& method, const std::string& target,
           std::vector<std::pair<std::string, std::string>> headers = {},
           const std::string& body = "") {
  return http::testing::Fetch(port, method, target, std::move(headers), body);
}

TEST_F(BridgeTest, PreflightsAnswerWithTheCrossOriginHeaders) {
  start({"https://softphone.example"});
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
  EXPECT_FALSE(hello.has("Access-Control-Allow-Headers"));

  EXPECT_TRUE(logs_.Lines().empty());
  EXPECT_TRUE(takeCalls().empty());
}

TEST_F(BridgeTest, RefusedOriginGetsForbiddenWithTheAllowOriginHeader) {
  start({"https://softphone.example"});
  auto r = Fetch(port_, "POST", "/call?number=1", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden\n");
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
  auto r = Fetch(port_, "POST", "/hello", {{"Origin", "null"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  auto lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("level=INFO msg=\"plugin handshake (hello)\" remote=127.0.0.1:"));
  EXPECT_TRUE(lines[0].ends_with(" origin=null")) << lines[0];
}

TEST_F(BridgeTest, ReportsBecomeCallsWithDefaults) {
  start();
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string method, target, contentType, body;
    call::Call want;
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
    ASSERT_EQ(got.size(), 1u) << c.method << " " << c.target;
    EXPECT_EQ(got[0].Number, c.want.Number);
    EXPECT_EQ(got[0].Name, c.want.Name);
    EXPECT_EQ(got[0].Direction, c.want.Direction);
    EXPECT_EQ(got[0].State, c.want.State);
  }
  auto lines = logs_.Lines();
  std::vector<std::string> received;
  for (const auto& l : lines) {
    if (l.starts_with("level=INFO msg=\"call received\"")) received.push_back(l);
  }
  ASSERT_EQ(received.size(), std::size(cases));
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i],
              "level=INFO msg=\"call received\" fields=" + cases[i].fields + " origin=\"\"");
  }
}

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
    EXPECT_EQ(warnings, c.warnings) << c.origin;
    if (c.status == 204) {
      // The warning, when there is one, comes before the report's own line.
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().find("call received") != std::string::npos ||
                  lines[lines.size() - 2].find("call received") != std::string::npos);
      EXPECT_EQ(takeCalls().size(), 1u);
    }
    stop();
  }
}

TEST_F(BridgeTest, PathsOutsideTheTableAndNonCanonicalPaths) {
  start();
  for (const char* path : {"/hello/", "/Call", "/index.html", "/favicon.ico", "/api/config/"}) {
    auto r = Fetch(port_, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  auto r = Fetch(port_, "GET", "//call?number=42&name=A%20B");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("Location"), "/call?number=42&name=A%20B");
  EXPECT_TRUE(takeCalls().empty());
}

}  // namespace
}  // namespace rw::server
