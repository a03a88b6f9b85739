/*
 * Drives the connector's HTTP API through requests to a running bridge and checks status, headers,
 * exact bodies, the saved configuration file, the log and the calls that test actions recorded.
 * The fixture starts the bridge with a known secret and one allowed origin, and its fetch sends
 * the key unless a test overrides it. Tests usually change something through one route and read
 * the effect back another way, from the file, a second route or TakeCalls. Order matters within a
 * test: TakeCalls hands over what was recorded since it was last asked, and checks that no file
 * exists come before the first accepted update.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "actions/actions.h"
#include "server/proof.h"
#include "server/testing.h"
#include "testing/files.h"
#include "text/text.h"

namespace rw::server {
namespace {

namespace fs = std::filesystem;
using testing::BridgeTest;
using testing::TakeCalls;

using rw::testing::Slurp;

using Headers = std::vector<std::pair<std::string, std::string>>;
// Kept as a list so that it can be passed whole as the headers, or have its one element combined
// with others as kJSON[0].
const Headers kJSON = {{"Content-Type", "application/json"}};
// The part after "Bearer " must equal the Secret that SetUp configures, or requests sent with this
// default key answer 401.
const std::pair<std::string, std::string> kKey = {"Authorization", "Bearer s3cret"};

// Hides the base class's fetch with one that authenticates by default, so a test that sends no key
// has to say so. Code that needs its own connection, such as the threads of the concurrency test,
// uses Conn and adds kKey itself.
class APITest : public BridgeTest {
 protected:
  // The configuration exists only in memory at this point: no file is at configPath() until an
  // update is accepted, which several tests rely on.
  void SetUp() override {
    config::Config cfg = config::Default().value();
    cfg.Secret = "s3cret";
    cfg.AllowedOrigins = {"https://softphone.example"};
    startWith(cfg);
  }
  // Reads the disk anew at each call, so a text kept from an earlier call can be compared with the
  // present one.
  std::string file() const { return Slurp(configPath()); }
  // A request of the page: with the API's key, unless headers hold an "Authorization" already;
  // an empty one stands for none at all.
  rw::testing::Reply fetch(const std::string& method, const std::string& target,
                           Headers headers = {}, const std::string& body = "") {
    // The search has to come before the erasing below: an empty "Authorization" counts as the
    // caller's own, which keeps the key from being added, and only then is it dropped. The other
    // way round, the request would go out with the key. The name is compared in this exact letter
    // case.
    bool own = false;
    for (const auto& h : headers) own = own || h.first == "Authorization";
    if (!own) headers.push_back(kKey);
    // Only an empty "Authorization" is taken out; other headers with empty values, such as the
    // empty "If-Match" of a later test, are still sent.
    std::erase_if(headers,
                  [](const auto& h) { return h.first == "Authorization" && h.second.empty(); });
    return BridgeTest::fetch(method, target, std::move(headers), body);
  }
  // The record of recent calls, as GET "/api/calls" answers it.
  nlohmann::ordered_json recentCalls() {
    auto r = fetch("GET", "/api/calls");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_TRUE(r.body.ends_with("}\n")) << r.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value, which the next
    // check reports together with the body. The ordered type keeps members as they arrived, so
    // dumping it again can be compared with the body byte for byte.
    auto calls = nlohmann::ordered_json::parse(r.body, nullptr, false);
    EXPECT_FALSE(calls.is_discarded()) << r.body;
    // Compact, one line feed.
    EXPECT_EQ(calls.dump() + "\n", r.body);
    return calls["calls"];
  }
};

TEST_F(APITest, GetAnswersTheCompactConfiguration) {
  auto r = fetch("GET", "/api/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // It holds the secret: no browser keeps it in its cache.
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The header has to be there whatever the outcome: a 401 without the key, an accepted update and
  // a simulated call. The update here does not disturb the body check below, since r was fetched
  // before it.
  for (const auto& refused :
       {fetch("GET", "/api/config", {{"Authorization", ""}}),
        fetch("POST", "/api/config", kJSON, "{}"), fetch("POST", "/api/test", kJSON, "{}")}) {
    EXPECT_EQ(refused.header("Cache-Control"), "no-store") << refused.status;
  }
  EXPECT_FALSE(fetch("GET", "/").has("Cache-Control"));
  // Actions that were never set are written as null, not as an empty list; an update that posts []
  // gets [] back.
  EXPECT_EQ(r.body,
            "{\"listen\":\"127.0.0.1:8787\",\"secret\":\"s3cret\",\"allowed_origins\":"
            "[\"https://softphone.example\"],\"actions\":null}\n");
}

// The proof that page mode asks for: it shows that the server holds the secret, for the address
// that was asked, without the secret or the key being sent.
TEST_F(APITest, ProofOfTheSecretForAChallenge) {
  // The accepted form is exactly 64 characters in lower case; the cases below show 63, 65 and
  // upper-case letters being refused.
  const std::string challenge(64, 'a');
  // Uses the port the test server really listens on, not the 8787 of its configuration: the proof
  // is made for the address the request was sent to.
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  auto r = fetch("GET", "/api/prove?challenge=" + challenge, {{"Authorization", ""}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, "{\"proof\":\"" + Proof("s3cret", challenge, address) + "\"}\n");
  EXPECT_EQ(Proof("s3cret", challenge, address).size(), 64u);
  // Changing only the address or only the secret changes the proof, so one obtained for one
  // address does not pass at another.
  EXPECT_NE(Proof("s3cret", challenge, address), Proof("s3cret", challenge, "127.0.0.1:1"));
  EXPECT_NE(Proof("s3cret", challenge, address), Proof("other", challenge, address));
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
  // Each case departs from the accepted request in one respect. None names an "Authorization", so
  // fetch adds the right key, and the refusals therefore hold even for a caller who has it.
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
    std::string code;
  } cases[] = {
      {"GET", "/api/prove", {}, 400, "bad_challenge"},
      {"GET", "/api/prove?challenge=" + std::string(63, 'a'), {}, 400, "bad_challenge"},
      {"GET", "/api/prove?challenge=" + std::string(64, 'A'), {}, 400, "bad_challenge"},
      {"GET", "/api/prove?challenge=" + std::string(65, 'a'), {}, 400, "bad_challenge"},
      {"POST", "/api/prove?challenge=" + challenge, {}, 405, "method_not_allowed"},
      {"GET",
       "/api/prove?challenge=" + challenge,
       {{"Origin", "https://evil.example"}},
       403,
       "forbidden"},
      {"GET",
       "/api/prove?challenge=" + challenge,
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       "forbidden"},
      {"GET", "/api/prove?challenge=" + challenge, {{"Host", "evil.example"}}, 403, "forbidden"},
  };
  for (const auto& c : cases) {
    auto refused = fetch(c.method, c.target, c.headers);
    EXPECT_EQ(refused.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(refused.header("X-Error-Code"), c.code) << c.method << " " << c.target;
  }
  // Page mode reads the proof as the server writes it, and nothing else passes for it.
  EXPECT_TRUE(Proves(r.body, "s3cret", challenge, address));
  EXPECT_FALSE(Proves(r.body, "s3cret", challenge, "127.0.0.1:1"));
  EXPECT_FALSE(Proves(r.body, "other", challenge, address));
  EXPECT_FALSE(Proves(r.body, "s3cret", std::string(64, 'b'), address));
}

// The one-time login code that page mode puts in the page's address in place of the key: given
// for the key alone, traded for the key once, by this machine's pages alone.
TEST_F(APITest, LoginCodesAreGivenForTheKeyAndTradedForItOnce) {
  const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Asks for a fresh code with the key and returns its 64 digits. A failed match leaves the match
  // results empty and the expectation does not stop the test, so the size is checked before group
  // 1 is read and "" is returned instead.
  const auto code = [&] {
    auto r = fetch("POST", "/api/login-code");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(r.body, m, std::regex("\\{\"code\":\"([0-9a-f]{64})\"\\}\n")))
        << r.body;
    return m.size() > 1 ? m[1].str() : "";
  };
  // Appends an empty "Authorization", which makes fetch send no key: the code alone has to earn
  // the reply.
  const auto login = [&](const std::string& body, Headers headers = {}) {
    headers.insert(headers.end(), form.begin(), form.end());
    headers.push_back({"Authorization", ""});
    return fetch("POST", "/api/login", headers, body);
  };
  EXPECT_EQ(fetch("POST", "/api/login-code", {{"Authorization", "Bearer wrong"}}).status, 401);
  EXPECT_EQ(fetch("GET", "/api/login-code").status, 405);

  const std::string first = code();
  auto r = login("code=" + first);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"key\":\"s3cret\"}\n");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(login("code=" + first).status, 403) << "used up";

  // Another site's page gets nothing, and uses nothing up.
  const std::string second = code();
  EXPECT_EQ(login("code=" + second, {{"Origin", "https://evil.example"}}).status, 403);
  EXPECT_EQ(login("code=" + second, {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  // No field at all, an empty code, one that is a character short, and one of the right length
  // that was not given out. All get the same text, so the reply does not tell which of these
  // applied.
  for (const std::string& wrong : {std::string(), std::string("code="), "code=" + second.substr(1),
                                   "code=" + std::string(64, '0')}) {
    r = login(wrong);
    EXPECT_EQ(r.status, 403) << wrong;
    EXPECT_EQ(r.header("X-Error-Code"), "login_refused") << wrong;
    EXPECT_EQ(r.body, "forbidden: this login code is unknown, used or expired\n");
  }
  EXPECT_EQ(fetch("GET", "/api/login").status, 405);
  EXPECT_EQ(login("code=" + second).body, "{\"key\":\"s3cret\"}\n");
}

TEST_F(APITest, WrongMethodsAreRefused) {
  // The first element fixes the type, a pair of C strings, from which the braced ones after it are
  // built. Methods are compared in their exact letter case, so "get" is refused, and HEAD is not
  // served as a GET.
  for (auto [method, target] : {std::pair{"HEAD", "/api/config"},
                                {"PUT", "/api/config"},
                                {"get", "/api/config"},
                                {"GET", "/api/test"},
                                {"HEAD", "/api/test"},
                                {"POST", "/api/calls"},
                                {"HEAD", "/api/calls"},
                                {"DELETE", "/api/calls"},
                                {"POST", "/api/status"}}) {
    auto r = fetch(method, target);
    EXPECT_EQ(r.status, 405) << method << " " << target;
    EXPECT_EQ(r.header("X-Error-Code"), "method_not_allowed") << method << " " << target;
    // The method is a C string, so it is made a std::string to compare text rather than pointers.
    // A reply to HEAD carries no body, hence the exception.
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, "method not allowed\n");
    }
    EXPECT_FALSE(r.has("Allow"));
    EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
  }
}

TEST_F(APITest, EveryRouteRequiresTheKeyAfterTheGuard) {
  const std::string before = fetch("GET", "/api/config").body;
  const std::string update = R"({"actions": [{"name": "pwn", "type": "test-record"}]})";
  // The target is a query appended to each route. Each case needs at least one header, because the
  // failure message reads headers[0].
  struct Case {
    std::string target;
    Headers headers;
    int status;
  } cases[] = {
      {"", {{"Authorization", ""}}, 401},
      {"", {{"Authorization", "Bearer"}}, 401},
      {"", {{"Authorization", "Bearer s3cre"}}, 401},
      {"", {{"Authorization", "Bearer s3cret2"}}, 401},
      {"", {{"Authorization", "Basic s3cret"}}, 401},
      {"", {{"Authorization", "Bearers3cret"}}, 401},
      {"?key=s3cret", {{"Authorization", ""}}, 401},
      {"?access_token=s3cret", {{"Authorization", ""}}, 401},
      {"", {{"Authorization", ""}, {"Cookie", "key=s3cret"}}, 401},
      // The guard against other sites answers first, key or not.
      {"", {{"Origin", "https://evil.example"}}, 403},
      {"", {{"Authorization", ""}, {"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  int refusals = 0;
  // Nine of the cases expect 401 and are tried on six routes, which makes 54 refusals; the two
  // that expect 403 are not counted. PUT on "/api/test" is in the list to show that the key is
  // checked before the method: it answers 401 here, not 405.
  for (const auto& c : cases) {
    for (const auto& [method, path, body] : {std::tuple{"GET", "/api/config", ""},
                                             {"POST", "/api/config", update.c_str()},
                                             {"POST", "/api/test", "{}"},
                                             {"PUT", "/api/test", ""},
                                             {"GET", "/api/calls", ""},
                                             {"GET", "/api/status", ""}}) {
      auto r = fetch(method, path + c.target, c.headers, body);
      const std::string what = std::string(method) + " " + path + c.target;
      EXPECT_EQ(r.status, c.status) << what << " " << c.headers[0].second;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
      EXPECT_EQ(r.header("X-Error-Code"), c.status == 401 ? "unauthorized" : "forbidden") << what;
      if (c.status == 401) {
        ++refusals;
        EXPECT_EQ(r.body, "unauthorized\n") << what;
        EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer") << what;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
      } else {
        EXPECT_FALSE(r.has("WWW-Authenticate")) << what;
      }
    }
  }
  // Nothing was read, run or changed, and no log line shows what was presented.
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_FALSE(fs::exists(configPath()));
  EXPECT_EQ(fetch("GET", "/api/config").body, before);
  int warned = 0;
  for (const auto& line : logs_.Lines()) {
    // Looking for "s3cre" catches the whole secret as well as the shortened and lengthened keys,
    // since each of them contains it.
    EXPECT_EQ(line.find("s3cre"), std::string::npos) << line;
    if (line.find("level=WARN msg=\"rejected /api request: missing or wrong key\"") == 0) {
      ++warned;
      EXPECT_TRUE(line.find(" path=/api/") != std::string::npos &&
                  line.find(" remote=127.0.0.1:") != std::string::npos)
          << line;
    }
  }
  // One warning for each 401. The 403 replies are logged with another message and so stay out of
  // this count.
  EXPECT_EQ(warned, refusals);

  // The right key, in any letter case of its scheme, opens every route.
  EXPECT_EQ(fetch("POST", "/api/config", {}, update).status, 200);
  EXPECT_EQ(fetch("POST", "/api/test", {{"Authorization", "bearer  s3cret"}}, "{}").status, 204);
  EXPECT_EQ(TakeCalls().size(), 1u);
}

TEST_F(APITest, UpdatesReplaceActionsAndCountryOnly) {
  struct Case {
    std::string body;
    std::string want;  // the reply and, indented, the file; after the fixed members
  } cases[] = {
      {"{}", "\"actions\":null}"},
      {"null", "\"actions\":null}"},
      {R"({"actions": []})", "\"actions\":[]}"},
      {R"({"Actions": [{"NAME": "a", "type": "url", "URL": "http://x/?a=1&b=<2>"}],
          "DEFAULT_COUNTRY": " +33 "})",
       R"("default_country":" +33 ","actions":[{"name":"a","type":"url","url":"http://x/?a=1\u0026b=\u003c2\u003e"}]})"},
      {R"({"listen": "0.0.0.0:1", "secret": "x", "allowed_origins": [], "actions": null})",
       "\"actions\":null}"},
      {R"({"default_country": "32"} trailing text is ignored)",
       "\"default_country\":\"32\",\"actions\":null}"},
  };
  const std::string fixed =
      "{\"listen\":\"127.0.0.1:8787\",\"secret\":\"s3cret\",\"allowed_origins\":[\"https://"
      "softphone.example\"],";
  for (const auto& c : cases) {
    auto r = fetch("POST", "/api/config", kJSON, c.body);
    EXPECT_EQ(r.status, 200) << c.body << " → " << r.body;
    EXPECT_EQ(r.body, fixed + c.want + "\n") << c.body;
    EXPECT_EQ(fetch("GET", "/api/config").body, r.body);
    // The file holds the same configuration in its own layout.
    auto saved = config::FromJSON(file());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(config::ToJSON(*saved, config::Layout::kCompact) + "\n", r.body);
  }
}

TEST_F(APITest, SavedCountryIsLoggedAsSentAndAppliedTrimmed) {
  auto r = fetch("POST", "/api/config", kJSON,
                 R"({"default_country": " +33 ", "actions": [{"name": "n", "type": "exec"}]})");
  ASSERT_EQ(r.status, 200);
  // The spaces around +33 are dropped when it is applied, the one inside the number is removed and
  // the leading 0 gives way to the country: "06 12" becomes +33612. The log line and the stored
  // value keep the spaces.
  EXPECT_EQ(actions::Expand("{e164}", {"06 12", "", "", ""}), "+33612");
  EXPECT_EQ(logs_.Lines().back(),
            "level=INFO msg=\"config saved\" actions=1 default_country=\" +33 \"");
  // The default country is set through a free function and not through the fixture, so it is put
  // back to none here. The test of a failed save expects "01" to expand to "01".
  actions::SetDefaultCountry("");
}

TEST_F(APITest, UnreadableBodiesChangeNothing) {
  // Makes a file to compare with and sets the actions to [], which differs from the initial null.
  // The check for [] further down thus shows that the saved configuration is still the one
  // running.
  ASSERT_EQ(fetch("POST", "/api/config", kJSON, R"({"actions": []})").status, 200);
  const std::string before = file();
  // The two end-of-input messages are compared whole; for the others it is enough that the reply
  // names the member or the kind of error. A nested member is given with its path, as in
  // actions[0].states.
  struct Case {
    std::string body, message;
  } cases[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {R"({"actions": [{"name": "a")", "unexpected EOF"},
      {R"({"default_country": 33})", "default_country"},
      {R"({"actions": {"name": "a"}})", "actions"},
      {R"({"actions": [{"states": "ringing"}]})", "actions[0].states"},
      {"{,}", "invalid character"},
  };
  for (const auto& c : cases) {
    auto r = fetch("POST", "/api/config", kJSON, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Error-Code"), "bad_json") << c.body;
    if (c.message == "EOF" || c.message == "unexpected EOF") {
      EXPECT_EQ(r.body, c.message + "\n") << c.body;
    } else {
      EXPECT_NE(r.body.find(c.message), std::string::npos) << c.body << " → " << r.body;
    }
  }
  EXPECT_EQ(file(), before);
  EXPECT_NE(fetch("GET", "/api/config").body.find("\"actions\":[]}"), std::string::npos);
  // One byte over the limit, and all blanks: had the body been parsed, it would have answered
  // "EOF" with the code bad_json. The code too_large shows that the size decided it, under the
  // same status 400.
  auto oversized = fetch("POST", "/api/config", kJSON, std::string(http::kMaxBody + 1, ' '));
  EXPECT_EQ(oversized.status, 400);
  EXPECT_EQ(oversized.header("X-Error-Code"), "too_large");
  EXPECT_NE(oversized.body.find("too large"), std::string::npos) << oversized.body;
  EXPECT_EQ(file(), before);
}

// A file saved by a Windows editor begins with a byte-order mark: imported, it is read as blank
// (errors still count bytes from the start of the body), and the file written has none.
TEST_F(APITest, AnUpdateMayBeginWithAByteOrderMark) {
  const std::string bom(config::kBOM);
  auto r = fetch("POST", "/api/config", kJSON,
                 bom + R"({"default_country": "41", "actions": [{"name": "a", "type": "exec"}]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("default_country":"41","actions":[{"name":"a","type":"exec"}]})"),
            std::string::npos)
      << r.body;
  auto saved = config::FromJSON(file());
  ASSERT_TRUE(saved.has_value());
  // The file's own layout, no mark.
  EXPECT_EQ(file(), config::ToJSON(*saved, config::Layout::kIndented));

  const std::string before = file();
  // Offsets count from 0 and include the mark, which takes 3 bytes in UTF-8. In the first body "{"
  // is therefore at 3 and the offending "," at 4. Only one mark is skipped, so a second one is an
  // error at offset 3, and a mark alone counts as an empty body.
  for (const auto& [body, message] :
       {std::pair{bom + "{,}",
                  "invalid character ',' looking for beginning of object key string "
                  "at offset 4\n"},
        {bom + bom + "{}",
         "invalid character '\\ufeff' looking for beginning of value at offset 3\n"},
        {bom, "EOF\n"}}) {
    auto refused = fetch("POST", "/api/config", kJSON, body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.body, message) << body;
  }
  EXPECT_EQ(file(), before);
}

// GET gives the configuration's entity tag; an update that names another one in "If-Match" (the
// page of a second tab that read before the first saved) is refused and changes nothing; one
// without "If-Match" (a script) is taken as before. Each reply gives the tag it leaves in force.
TEST_F(APITest, IfMatchKeepsAStaleUpdateFromUndoingANewerOne) {
  const auto got = fetch("GET", "/api/config");
  const std::string first = got.header("ETag");
  EXPECT_TRUE(std::regex_match(first, std::regex(R"("[0-9a-f]{32}")"))) << first;
  EXPECT_EQ(fetch("GET", "/api/config").header("ETag"), first) << "the same for the same content";

  // Posts with the tag just read, so the update goes through and puts a new tag in force. From
  // here on, first is the stale tag and second the current one.
  const auto saved = fetch("POST", "/api/config", {kJSON[0], {"If-Match", first}},
                           R"({"actions": [{"name": "one", "type": "test-record"}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string second = saved.header("ETag");
  EXPECT_NE(second, first);
  EXPECT_EQ(fetch("GET", "/api/config").header("ETag"), second);
  const std::string kept = file();

  // The tag is 34 characters with its quotes, so substr(1, 32) is the bare digits, which do not
  // match. An empty header is not the same as none and is refused. In a list one matching tag is
  // enough, blanks around a tag are ignored, and "*" matches whatever is in force.
  const struct {
    std::string ifMatch;
    int status;
  } cases[] = {
      {first, 412},
      {"W/" + second, 412},  // a weak tag never matches
      {second.substr(1, 32), 412},
      {"", 412},
      {first + ", " + second, 200},
      {" " + second + " ", 200},
      {"*", 200},
  };
  for (const auto& c : cases) {
    const auto r = fetch("POST", "/api/config", {kJSON[0], {"If-Match", c.ifMatch}},
                         R"({"actions": [{"name": "two", "type": "test-record"}]})");
    EXPECT_EQ(r.status, c.status) << c.ifMatch << " → " << r.body;
    if (c.status == 412) {
      EXPECT_EQ(r.body,
                "precondition failed: the configuration has changed since it was read; load it "
                "again\n");
      // The refusal carries the tag in force, not the stale one that was sent.
      EXPECT_EQ(r.header("ETag"), second) << c.ifMatch;
      EXPECT_EQ(r.header("X-Error-Code"), "changed") << c.ifMatch;
      EXPECT_EQ(file(), kept) << c.ifMatch;
      EXPECT_NE(fetch("GET", "/api/config").body.find("\"one\""), std::string::npos);
    } else {
      EXPECT_EQ(r.header("ETag"), fetch("GET", "/api/config").header("ETag")) << c.ifMatch;
      // Back to the state the next case starts from.
      ASSERT_EQ(fetch("POST", "/api/config", kJSON,
                      R"({"actions": [{"name": "one", "type": "test-record"}]})")
                    .header("ETag"),
                second);
    }
  }
  // Without "If-Match", whatever was read.
  const auto script = fetch("POST", "/api/config", kJSON, "{}");
  EXPECT_EQ(script.status, 200);
  // The tag in the header is the one ETag computes from the bridge's current snapshot, so the
  // reply describes the state after the update.
  EXPECT_EQ(script.header("ETag"), ETag(*bridge_->snapshot()));
  EXPECT_NE(script.header("ETag"), second);
}

// The diagnostics: what this connector is and where its files are, and when the plugin last
// greeted it and reported a call, null before either has happened.
TEST_F(APITest, StatusSaysWhatRunsWhereAndWhatThePluginLastDid) {
  // An hour back, so that the reported start cannot be mistaken for a time read while the test
  // runs.
  const auto started = std::chrono::system_clock::now() - std::chrono::hours(1);
  config::Config cfg = config::Default().value();
  cfg.Secret = "s3cret";
  // Starts again over the server from SetUp, now with details for the status route to report. The
  // secret must stay the same, as fetch goes on sending kKey.
  startWith(cfg, About{.version = "9.8.7", .logPath = "/var/log/x y.log", .started = started});
  const auto status = [&] {
    const auto r = fetch("GET", "/api/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    auto j = nlohmann::ordered_json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    EXPECT_EQ(j.dump() + "\n", r.body);
    return j;
  };
  nlohmann::ordered_json want = {
      {"version", "9.8.7"},
      {"listen", "127.0.0.1:8787"},
      {"config_path", configPath()},
      {"log_path", "/var/log/x y.log"},
      {"started", FormatUTC(started)},
      {"last_hello", nullptr},
      {"last_report", nullptr},
  };
  EXPECT_EQ(status(), want);

  // The events must fall between this reading and the one after them. All three are formatted by
  // FormatUTC, whose fixed-width layout lets plain string comparison follow the order in time.
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(fetch("OPTIONS", "/hello").status, 204);  // a preflight is no handshake
  EXPECT_EQ(status()["last_hello"], nullptr);
  ASSERT_EQ(fetch("GET", "/hello", {{"Origin", "https://softphone.example"}}).status, 204);
  ASSERT_EQ(fetch("GET", "/call?number=1&direction=entrant").status, 204);
  const auto after = std::chrono::system_clock::now();
  const auto now = status();
  for (const char* event : {"last_hello", "last_report"}) {
    const std::string time = now[event]["time"];
    EXPECT_GE(time, FormatUTC(before)) << event;
    EXPECT_LE(time, FormatUTC(after)) << event;
    // The exact time cannot be known in advance, so it is taken from the reply after its range has
    // been checked. The comparison of the whole object that follows then shows that no other
    // member changed and that only the greeting has an origin.
    want[event] = {{"time", time}};
  }
  want["last_hello"]["origin"] = "https://softphone.example";
  EXPECT_EQ(now, want);

  // Without a log file there is no path to give.
  startWith(cfg, About{.version = "9.8.7"});
  EXPECT_EQ(status()["log_path"], nullptr);
}

// A report whose direction or state is none of the page's words (a plugin in another language)
// says so in its entry, so that it no longer looks like a call that simply matched nothing.
TEST_F(APITest, RecentCallsMarkWordsThatThePageDoesNotKnow) {
  // Letter case does not matter, as "Outbound" goes unmarked, and a word that was left out is not
  // reported as unknown: "direction=entrant" marks the direction only, although no state was sent.
  const struct {
    std::string query;
    nlohmann::ordered_json unknown;  // null: no mark
  } cases[] = {
      {"direction=inbound&state=ringing", nullptr},
      {"direction=Outbound&state=answered", nullptr},
      {"direction=entrant", {"direction"}},
      {"state=sonnerie", {"state"}},
      {"direction=entrant&state=sonnerie", {"direction", "state"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(fetch("GET", "/call?number=1&" + c.query).status, 204) << c.query;
    // Entries come newest first, so index 0 is the report just made.
    const auto entry = recentCalls()[0];
    // An entry without the member yields the null given as default, which is what the unmarked
    // cases expect.
    EXPECT_EQ(entry.value("unknown_words", nlohmann::ordered_json()), c.unknown) << c.query;
  }
  // Simulated calls are marked in the same way as reports from the plugin.
  ASSERT_EQ(fetch("POST", "/api/test", kJSON, R"({"state": "sonnerie"})").status, 204);
  EXPECT_EQ(recentCalls()[0]["unknown_words"], nlohmann::ordered_json({"state"}));
}

TEST_F(APITest, FailedSaveKeepsTheNewConfigurationRunning) {
  // The configuration folder cannot be made: its name is taken by a file.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "cfg") << "not a folder";
  auto r =
      fetch("POST", "/api/config", kJSON,
            R"({"default_country": "44", "actions": [{"name": "new", "type": "test-record"}]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(r.header("X-Error-Code"), "save_failed");
  // The update takes effect in memory even though saving it failed and the reply is a 500.
  EXPECT_NE(fetch("GET", "/api/config").body.find("\"name\":\"new\""), std::string::npos);
  // With 44 applied, the leading 0 would have given way to the country, as it does for +33 in the
  // test of the saved country.
  EXPECT_EQ(actions::Expand("{e164}", {"01", "", "", ""}), "01");  // country not applied
  for (const auto& line : logs_.Lines()) EXPECT_EQ(line.find("config saved"), std::string::npos);
  // Reports are matched against the new actions.
  EXPECT_EQ(fetch("GET", "/call?number=5").status, 204);
  EXPECT_EQ(TakeCalls().size(), 1u);
}

TEST_F(APITest, SimulatedCallsDispatchTheSavedActions) {
  ASSERT_EQ(
      fetch("POST", "/api/config", kJSON, R"({"actions": [{"name": "r", "type": "test-record"}]})")
          .status,
      200);
  // An empty object is a valid simulated call: direction and state fall back to inbound and
  // ringing, and the number stays empty.
  auto r = fetch("POST", "/api/test", kJSON, "{}");
  EXPECT_EQ(r.status, 204);
  auto calls = TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Number, "");
  EXPECT_EQ(calls[0].Direction, "inbound");
  EXPECT_EQ(calls[0].State, "ringing");

  // The body is read as JSON although it is declared as plain text, and "Number" is accepted with
  // a capital.
  r = fetch("POST", "/api/test", {{"Content-Type", "text/plain"}},
            R"({"Number": "0612", "name": "Ann", "direction": "outbound", "state": "answered"})");
  EXPECT_EQ(r.status, 204);
  calls = TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Number, "0612");
  EXPECT_EQ(calls[0].State, "answered");

  // A number must be sent as a JSON string; an unquoted one is refused before any action runs.
  r = fetch("POST", "/api/test", kJSON, R"({"number": 612})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(TakeCalls().empty());
  for (const auto& line : logs_.Lines()) EXPECT_EQ(line.find("call received"), std::string::npos);
}

TEST_F(APITest, OtherSitesAreRefusedAndChangeNothing) {
  const std::string before = fetch("GET", "/api/config").body;
  const std::string evil = R"({"actions": [{"name": "pwn", "type": "test-record"}]})";
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  using H = std::vector<std::pair<std::string, std::string>>;
  const H refused[] = {
      {{"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}},
      {{"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "text/plain"}},
      {{"Host", "attacker.example:" + std::to_string(port_)}},
      {{"Host", self}, {"Origin", "http://localhost:" + std::to_string(port_)}},
  };
  for (const auto& headers : refused) {
    for (const char* target : {"/api/config", "/api/test"}) {
      auto r = fetch("POST", target, headers, evil);
      EXPECT_EQ(r.status, 403) << target << " " << headers[0].second;
      EXPECT_EQ(r.body, "forbidden\n");
    }
    EXPECT_EQ(fetch("GET", "/api/config", headers).status, 403);
    EXPECT_EQ(fetch("GET", "/api/calls", headers).status, 403);
  }
  EXPECT_EQ(fetch("GET", "/api/config").body, before);
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_FALSE(fs::exists(configPath()));
  const auto lines = logs_.Lines();
  // The first line logged belongs to the first refused request, which sent an Origin and no
  // "Sec-Fetch-Site"; the absent header is shown as an empty pair of quotes.
  EXPECT_NE(lines[0].find("level=WARN msg=\"rejected /api request: cross-site\" "
                          "origin=https://evil.example sec_fetch_site=\"\" remote=127.0.0.1:"),
            std::string::npos)
      << lines[0];

  // The page's own origin, and tools that send neither header, get through.
  const H allowed[] = {
      {{"Host", self}, {"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}},
      {{"Host", "localhost:" + std::to_string(port_)}},
      {},
  };
  for (const auto& headers : allowed) {
    // The body is the one refused above. It has to be saved before the simulated call, since its
    // action is what leaves the record counted last.
    EXPECT_EQ(fetch("POST", "/api/config", headers, evil).status, 200);
    EXPECT_EQ(fetch("POST", "/api/test", headers, "{}").status, 204);
    EXPECT_EQ(TakeCalls().size(), 1u);
  }
}

TEST_F(APITest, RecentCallsSayWhatEachReportDidNewestFirst) {
  EXPECT_EQ(recentCalls(), nlohmann::ordered_json::array());
  // One action each for success, failure and an unknown type, and a fourth for answered calls
  // only. All calls here are ringing, so the fourth must not show up in any entry.
  ASSERT_EQ(fetch("POST", "/api/config", kJSON, R"({"actions": [
      {"name": "rec", "type": "test-record"},
      {"name": "bad", "type": "test-record", "path": "fail"},
      {"name": "odd", "type": "nope"},
      {"name": "never", "type": "test-record", "states": ["answered"]}]})")
                .status,
            200);
  const auto before = std::chrono::system_clock::now();
  // An empty state counts as ringing, and the "+" in the name is decoded to a space.
  ASSERT_EQ(fetch("GET", "/call?number=0612&name=Ann+Lee&state=",
                  {{"Origin", "https://softphone.example"}})
                .status,
            204);
  // Refused for its origin, yet still recorded, as "rejected" and with an empty list of actions.
  ASSERT_EQ(fetch("POST", "/call",
                  {{"Origin", "https://evil.example"},
                   {"Content-Type", "application/x-www-form-urlencoded"}},
                  "number=666&direction=outbound")
                .status,
            403);
  ASSERT_EQ(fetch("POST", "/api/test", kJSON, R"({"number": "1", "direction": "outbound"})").status,
            204);
  ASSERT_EQ(fetch("POST", "/api/test", kJSON, R"({"number": 1})").status, 400);  // no entry
  const auto after = std::chrono::system_clock::now();

  const auto calls = recentCalls();
  const nlohmann::ordered_json ran = nlohmann::ordered_json::array({
      {{"action", "rec"}, {"type", "test-record"}, {"result", "ran"}, {"target", "recorded 1"}},
      {{"action", "bad"},
       {"type", "test-record"},
       {"result", "failed"},
       {"err", "recorder bad failed"},
       {"code", "start_failed"},
       {"values", {{"program", "bad"}}}},
      {{"action", "odd"}, {"type", "nope"}, {"result", "unknown type"}},
  });
  // Both dispatched calls run the same actions, so the expected results differ only in the number
  // that the recorder repeats.
  nlohmann::ordered_json plugin = ran;
  plugin[0]["target"] = "recorded 0612";
  const nlohmann::ordered_json want = nlohmann::ordered_json::array({
      {{"number", "1"},
       {"name", ""},
       {"direction", "outbound"},
       {"state", "ringing"},
       {"origin", ""},
       {"source", "test"},
       {"outcome", "dispatched"},
       {"actions", ran}},
      {{"number", "666"},
       {"name", ""},
       {"direction", "outbound"},
       {"state", "ringing"},
       {"origin", "https://evil.example"},
       {"source", "plugin"},
       {"outcome", "rejected"},
       {"actions", nlohmann::ordered_json::array()}},
      {{"number", "0612"},
       {"name", "Ann Lee"},
       {"direction", "inbound"},
       {"state", "ringing"},
       {"origin", "https://softphone.example"},
       {"source", "plugin"},
       {"outcome", "dispatched"},
       {"actions", plugin}},
  });
  ASSERT_EQ(calls.size(), want.size()) << calls.dump();
  // Sorts after any time of a year before 9999, so the first entry passes. Later ones may equal
  // their predecessor, as two calls can fall in the same millisecond.
  std::string previous = "9999";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto entry = calls[i];
    // UTC with milliseconds, newest first, within the test's own clock readings.
    const std::string time = entry["time"];
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << time;
    EXPECT_LE(time, previous);
    EXPECT_GE(time, FormatUTC(before)) << time;
    EXPECT_LE(time, FormatUTC(after)) << time;
    previous = time;
    entry.erase("time");
    EXPECT_EQ(entry, want[i]) << i;
    // The time was erased from a copy, so the original entry can still show that it is the first
    // member.
    EXPECT_EQ(calls[i].begin().key(), "time");
  }
  // Nothing of it changed what the routes answer or log.
  for (const auto& line : logs_.Lines()) EXPECT_EQ(line.find("/api/calls"), std::string::npos);
}

TEST_F(APITest, RecentCallsKeepTheLast50WithEveryTextCut) {
  const std::string longName(1000, 'n');
  // The failing action has a 1000-character name, which returns in its entry as the action, inside
  // the error text and as a value, so one call tests the cut on all three.
  ASSERT_EQ(fetch("POST", "/api/config", kJSON,
                  R"({"actions": [{"name": "rec", "type": "test-record"},
                     {"name": ")" +
                      longName + R"(", "type": "test-record", "path": "fail"}]})")
                .status,
            200);
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(fetch("GET", "/call?number=" + std::to_string(i)).status, 204);
  }
  // A report as large as a body can be, every text far past the bound; then one refused for its
  // origin.
  std::string number;
  while (number.size() + 3 <= http::kMaxBody - 20) number += "\u20ac";
  // The number is built of whole 3-byte characters up to 20 bytes below the limit, which leaves
  // room for "number=" in front of it. The name and state travel in the query, so they take
  // nothing from the body's allowance.
  ASSERT_EQ(
      fetch("POST", "/call?name=" + std::string(4000, 'a') + "&state=" + std::string(300, 's'),
            {{"Content-Type", "application/x-www-form-urlencoded"}}, "number=" + number)
          .status,
      204);
  EXPECT_EQ(TakeCalls().back().Number, number);  // the actions still got the whole value
  const std::string origin(32 * 1024, 'o');
  ASSERT_EQ(fetch("GET", "/call?number=1", {{"Origin", origin}}).status, 403);

  const auto calls = recentCalls();
  // There were 62 reports: 60 numbered ones, the large one and the refused one. The last two take
  // indexes 0 and 1, so index 2 holds number 59 (61 - 2) and index 49 holds 12; numbers 0 to 11
  // have dropped out.
  ASSERT_EQ(calls.size(), 50u);
  for (std::size_t i = 2; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i]["number"], std::to_string(61 - i)) << i;
  }
  const std::string mark(text::kCutMark);
  // The bound of 256 is in bytes and leaves out the mark, which is appended after it.
  const auto cutOf = [&](const std::string& whole) {
    return std::string(text::CutPrefix(whole, 256)) + mark;
  };
  EXPECT_EQ(calls[0]["outcome"], "rejected");
  EXPECT_EQ(calls[0]["origin"], cutOf(origin));
  const auto& big = calls[1];
  EXPECT_EQ(big["number"], cutOf(number));
  // 256 bytes would split a 3-byte character, so the cut falls back to 85 whole ones, 255 bytes.
  EXPECT_EQ(big["number"].get<std::string>().size(), 255u + mark.size());  // whole characters
  EXPECT_EQ(big["name"], cutOf(std::string(4000, 'a')));
  EXPECT_EQ(big["state"], cutOf(std::string(300, 's')));
  // The text is put together first and cut afterwards, so "recorded " uses up part of the 256
  // bytes.
  EXPECT_EQ(big["actions"][0]["target"], cutOf("recorded " + number));
  EXPECT_EQ(big["actions"][1]["action"], cutOf(longName));
  EXPECT_EQ(big["actions"][1]["err"], cutOf("recorder " + longName + " failed"));
  EXPECT_EQ(big["actions"][1]["values"]["program"], cutOf(longName));
}

// Six writers post 15 updates each while others read. Threads report trouble through one atomic
// flag, checked once all have ended, and the final state is compared between the file, the GET
// route and the writers' replies.
TEST_F(APITest, ConcurrentUpdatesLeaveAWholeFileAndTheLastReplyWins) {
  constexpr int kWriters = 6, kUpdates = 15;
  std::set<std::string> posted;  // compact form of each posted configuration's actions
  std::atomic<bool> done{false}, bad{false};
  std::vector<std::string> lastReply(kWriters);

  // Readers: GETs and call reports, while a watcher checks the file is whole at every look.
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i) {
    others.emplace_back([&, i] {
      // Each thread opens its own connection instead of sharing the fixture's fetch. Thread 0
      // reads the configuration with the key; the other two report calls, which need none.
      rw::testing::Conn c(port_);
      while (!done) {
        auto r =
            i == 0 ? c.Request("GET", "/api/config", {kKey}) : c.Request("GET", "/call?number=1");
        if (r.status != (i == 0 ? 200 : 204)) bad = true;
        if (i == 0 && !config::FromJSON(r.body)) bad = true;
      }
    });
  }
  std::thread watcher([&] {
    while (!done) {
      std::string text = file();
      // No file exists until the first update is saved, so an empty read is let through.
      if (!text.empty() && !config::FromJSON(text)) bad = true;
    }
  });

  std::mutex postedMu;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      rw::testing::Conn c(port_);
      for (int u = 0; u < kUpdates; ++u) {
        // Written exactly as the server writes it in compact form, for instance
        // [{"name":"w2u7","type":"url"}], because the check at the end looks this text up as a
        // string.
        const std::string actions =
            R"([{"name":"w)" + std::to_string(w) + "u" + std::to_string(u) + R"(","type":"url"}])";
        {
          // The set is shared by all writers and cannot take insertions from several threads at
          // once, hence the lock.
          std::lock_guard lock(postedMu);
          posted.insert(actions);
        }
        auto r =
            c.Request("POST", "/api/config", {kJSON[0], kKey}, R"({"actions":)" + actions + "}");
        if (r.status != 200) bad = true;
        // No lock is needed here: the vector has its full size from the start and each writer
        // touches its own element only. After the loop it holds the reply to that writer's last
        // update.
        lastReply[w] = r.body;
      }
    });
  }
  // The writers are joined first, so readers and watcher stay busy until the last update is
  // answered. The flag must be set before the others are joined, as they loop until they see it.
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : others) t.join();
  watcher.join();
  EXPECT_FALSE(bad);

  // The file holds one of the posted configurations, and it is the one GET shows now.
  auto saved = config::FromJSON(file());
  ASSERT_TRUE(saved.has_value());
  const std::string now = fetch("GET", "/api/config").body;
  EXPECT_EQ(config::ToJSON(*saved, config::Layout::kCompact) + "\n", now);
  // The 10 skips the characters of "actions": with its quotes and colon. The next line also drops
  // the closing brace and the line feed, which leaves just the list as it was posted.
  const std::string actions = now.substr(now.find("\"actions\":") + 10);
  EXPECT_EQ(posted.count(actions.substr(0, actions.size() - 2)), 1u) << now;
  // Whichever update was applied last must be the final one of its own writer, so its reply, the
  // configuration as saved, has to be among the six kept.
  EXPECT_NE(std::find(lastReply.begin(), lastReply.end(), now), lastReply.end());
}

}  // namespace
}  // namespace rw::server
