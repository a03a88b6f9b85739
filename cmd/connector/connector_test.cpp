// End-to-end tests: the built connector runs as a child process with a temporary configuration
// folder and a free loopback port, and is checked by what a user sees: files, log lines, replies,
// exit statuses and the programs it starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/connector/testing_posix.h"
#include "config/config.h"
#include "http/http.h"
#include "platform/process.h"
#include "platform/testing_posix.h"
#include "testing/files.h"
#include "testing/http.h"
#include "testing/wait.h"

namespace rw::cmd {
namespace {

namespace fs = std::filesystem;
using rw::testing::Fetch;
using rw::testing::Slurp;

using testing::Connector;

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::WriteRecorder(dir_.root() / "bin" / "record");
    // The desktop opener records into a file of its own, beside the programs' one.
    std::ofstream(dir_.root() / "bin" / "xdg-open")
        << "#!/bin/sh\nenv > \"$OUT.env\"\nOUT=\"$OUT.url\" exec \"$(dirname \"$0\")/record\" "
           "\"$@\"\n";
    fs::permissions(dir_.root() / "bin" / "xdg-open", fs::perms::owner_all);
  }
  fs::path configDir() const { return ws_.ConfigDir(); }
  fs::path configFile() const { return ws_.ConfigFile(); }
  fs::path stderrFile() const { return ws_.StderrFile(); }
  // What the desktop opener was handed, once it has run.
  std::string opened() const {
    const fs::path file = dir_.out().string() + ".url";
    rw::testing::WaitUntil([&] { return fs::exists(file); });
    const std::string got = Slurp(file);
    return got.substr(0, got.find("cwd="));
  }
  // What page mode handed the browser: the opener gets the launcher in folder (a file of the
  // user's alone), never an address of the connector.
  std::string launcher(const fs::path& folder) const {
    const fs::path file = folder / "ui.html";
    EXPECT_EQ(opened(), "[" + platform::FileURL(file) + "]\n");
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    return Slurp(file);
  }
  // The page that a launcher sends the browser to: the address with a one-time login code.
  std::string launchedURL(const fs::path& folder) const {
    const std::string html = launcher(folder);
    const std::string mark = "location.replace(\"";
    const auto at = html.find(mark);
    if (at == std::string::npos) return "no launcher: " + html;
    const auto start = at + mark.size();
    const std::string url = html.substr(start, html.find('"', start) - start);
    EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"),
              std::string::npos)
        << html;
    return url;
  }
  // What the connector at port gives for a login code: its key, or the refusal.
  static std::string redeem(std::uint16_t port, const std::string& code) {
    auto r = Fetch(port, "POST", "/api/login",
                   {{"Content-Type", "application/x-www-form-urlencoded"}}, "code=" + code);
    return std::to_string(r.status) + " " + r.body;
  }
  // Checks that url is the page at address with a login code, and trades the code for the key.
  std::string keyThrough(const std::string& url) const {
    const std::string head = "http://" + listen_ + "/#code=";
    EXPECT_TRUE(url.starts_with(head)) << url;
    if (!url.starts_with(head)) return "";
    const std::string code = url.substr(head.size());
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{64}"))) << url;
    const std::string got = redeem(port_, code);
    EXPECT_EQ(redeem(port_, code).substr(0, 4), "403 ") << "a code opens the page once";
    const std::string head200 = "200 {\"key\":\"";
    if (!got.starts_with(head200)) return got;
    return got.substr(head200.size(), got.size() - head200.size() - 3);
  }
  std::string logText() const { return Slurp(ws_.LogFile()); }
  // An administrator's file "orbelo-connector/config.json" in the machine-wide folder named dir.
  fs::path writeMachineConfig(const std::string& dir, const std::string& text) const {
    const fs::path file = dir_.root() / dir / "orbelo-connector" / "config.json";
    fs::create_directories(file.parent_path());
    rw::testing::Put(file, text);
    return file;
  }
  // The folders searched for it, in order.
  void machineDirs(const std::vector<std::string>& dirs) {
    std::string list;
    for (const auto& d : dirs) list += (list.empty() ? "" : ":") + (dir_.root() / d).string();
    ws_.SetEnv("XDG_CONFIG_DIRS", list);
  }
  void writeConfig(const std::string& text) { ws_.WriteConfig(text); }

  testing::Workspace ws_{"connector"};
  const platform::testing::RecorderDir& dir_ = ws_.Dir();
  const std::uint16_t port_ = ws_.Port();
  const std::string listen_ = ws_.Listen();
};

TEST_F(ConnectorTest, FirstStartInPageModeWithNothingAnsweringSaysWhyAndCarriesNoKey) {
  Connector c({"-ui", "-listen", listen_}, stderrFile());
  EXPECT_EQ(c.Wait(), 1) << c.Stderr();
  EXPECT_EQ(c.Stderr(), "fatal: open UI: The configuration page cannot open: at " + listen_ +
                            ", the connector does not answer.\nStart it with \"systemctl --user "
                            "start ringward\" (or run \"connector\"), then run \"connector "
                            "-ui\" again.\n");
  const fs::path folder = dir_.root() / "xdg" / "orbelo-connector";
  const std::string file = Slurp(folder / "config.json");
  EXPECT_TRUE(file.starts_with("{\n  \"listen\": \"" + listen_ + "\",\n  \"secret\": \"")) << file;
  EXPECT_TRUE(file.ends_with("\",\n  \"actions\": null\n}")) << file;
  const std::string secret = testing::SecretOf(folder / "config.json");
  ASSERT_EQ(secret.size(), 48u) << file;
  // The browser is shown why, and sent nowhere.
  const std::string html = launcher(folder);
  EXPECT_NE(html.find("<code id=\"address-en\">" + listen_ + "</code>"), std::string::npos) << html;
  EXPECT_NE(html.find("The connector does not answer."), std::string::npos) << html;
  EXPECT_NE(html.find("Le connecteur ne répond pas."), std::string::npos) << html;
  EXPECT_EQ(html.find(secret), std::string::npos);
  EXPECT_EQ(html.find("http://"), std::string::npos) << html;
  // Page mode writes into no log: the log is the serving connector's.
  EXPECT_FALSE(fs::exists(folder / "connector.log"));
}

// A start that failed leaves its reason as the log's last record, which page mode then gives, in
// words, until a start gets as far as serving.
TEST_F(ConnectorTest, PageModeGivesTheLastFailedStart) {
  writeConfig("{\"listen\": \"" + listen_ + "\"}");
  const std::string good = Slurp(configFile());
  writeConfig("{\"listen\": ,}");
  Connector failed({"-config", configFile().string()}, stderrFile());
  EXPECT_EQ(failed.Wait(), 1);
  writeConfig(good);
  const std::string logBefore = logText();

  Connector ui({"-ui", "-config", configFile().string()}, stderrFile());
  EXPECT_EQ(ui.Wait(), 1);
  const std::string err = ui.Stderr();
  EXPECT_NE(err.find(", the connector does not answer.\nIts last start failed while reading its "
                     "configuration (step \"load config\"): invalid character ','"),
            std::string::npos)
      << err;
  const std::string html = launcher(configDir());
  EXPECT_NE(html.find("Son dernier démarrage a échoué en lisant sa configuration (étape « load "
                      "config ») : "),
            std::string::npos)
      << html;
  EXPECT_EQ(logText(), logBefore);

  Connector serving({"-config", configFile().string()}, stderrFile());
  ASSERT_TRUE(serving.AwaitServing(port_)) << serving.Stderr();
  EXPECT_EQ(serving.Stop(), 0);
  fs::remove(dir_.out().string() + ".url");
  Connector later({"-ui", "-config", configFile().string()}, stderrFile());
  EXPECT_EQ(later.Wait(), 1);
  EXPECT_EQ(later.Stderr().find("last start failed"), std::string::npos) << later.Stderr();
}

// Page mode's own failures (no opener) go to standard error with where the launcher is, and
// never into the running connector's log.
TEST_F(ConnectorTest, PageModeWithoutAnOpenerSaysWhereTheLauncherIs) {
  writeConfig("{\"listen\": \"" + listen_ + "\"}");
  Connector own({"-config", configFile().string()}, stderrFile());
  ASSERT_TRUE(own.AwaitServing(port_)) << own.Stderr();
  const fs::path bin = dir_.root() / "bin";
  ws_.SetEnv("PATH", bin.string());  // no opener of the machine's either
  for (const auto& [opener, why] :
       {std::pair{"", "start \"xdg-open\": executable file not found"},
        std::pair{"#!/bin/sh\nexit 3\n", "the desktop's opener ended with status 3"}}) {
    fs::remove(bin / "xdg-open");
    if (*opener) {
      rw::testing::Put(bin / "xdg-open", opener);
      fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    const std::string logBefore = logText();
    Connector ui({"-ui", "-config", configFile().string()}, stderrFile());
    EXPECT_EQ(ui.Wait(), 1) << ui.Stderr();
    EXPECT_TRUE(ui.Stderr().starts_with("fatal: open UI: The browser was not opened ("))
        << ui.Stderr();
    EXPECT_NE(ui.Stderr().find(why), std::string::npos) << ui.Stderr();
    EXPECT_NE(ui.Stderr().find("): open " + (configDir() / "ui.html").string() +
                               " in a browser within a minute"),
              std::string::npos)
        << ui.Stderr();
    EXPECT_EQ(logText().find("start failed"), std::string::npos) << logText();
    EXPECT_EQ(logText().size(), logBefore.size()) << logText();
  }
  EXPECT_EQ(own.Stop(), 0);
}

// The configuration holds the API's key and the log callers' numbers and names: other users of
// the machine may read neither, whatever mode the files had before.
TEST_F(ConnectorTest, FilesAndFoldersItMakesAreTheUsersAlone) {
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const mode_t old = ::umask(022);
  const fs::path folder = dir_.root() / "xdg" / "orbelo-connector";
  {
    Connector c({"-listen", listen_}, stderrFile());
    ASSERT_TRUE(c.AwaitServing(port_)) << c.Stderr();
    EXPECT_EQ(c.Stop(), 0);
  }
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(folder / "config.json"), 0600u);
  EXPECT_EQ(mode(folder / "connector.log"), 0600u);
  // Files left readable: the same text as the start would write, and a text it rewrites.
  for (const bool rewritten : {false, true}) {
    if (rewritten) rw::testing::Put(folder / "config.json", "{\"listen\": \"" + listen_ + "\"}");
    fs::permissions(folder / "config.json", fs::perms(0644));
    fs::permissions(folder / "connector.log", fs::perms(0644));
    Connector c({}, stderrFile());
    ASSERT_TRUE(c.AwaitServing(port_)) << c.Stderr();
    EXPECT_EQ(c.Stop(), 0);
    EXPECT_EQ(mode(folder / "config.json"), 0600u) << rewritten;
    EXPECT_EQ(mode(folder / "connector.log"), 0600u) << rewritten;
  }
  ::umask(old);
}

TEST_F(ConnectorTest, ListenOverrideIsSavedUsedAndKeptByTheNextStart) {
  {
    Connector c({"-config", configFile().string(), "-listen", listen_}, stderrFile());
    ASSERT_TRUE(c.AwaitServing(port_)) << c.Stderr();
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(), 0);
  }
  EXPECT_NE(Slurp(configFile()).find("\"listen\": \"" + listen_ + "\""), std::string::npos);
  Connector again({"--config=" + configFile().string(), "-listen="}, stderrFile());
  ASSERT_TRUE(again.AwaitServing(port_)) << again.Stderr();
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(), 0);
  const std::string log = logText();
  EXPECT_NE(log.find("level=INFO msg=\"connector started\" version=" RINGWARD_VERSION " listen=" +
                     listen_ + " config=" + configFile().string() + " ui=http://" + listen_ +
                     "/ action_types=\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=INFO msg=\"shutting down\"\n"), std::string::npos) << log;
}

TEST_F(ConnectorTest, InvalidConfigurationStopsStartUpAndStaysUntouched) {
  const std::string bad = "{\"listen\": \"127.0.0.1:1\",,}";
  writeConfig(bad);
  Connector c({"-config", configFile().string()}, stderrFile());
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_TRUE(c.Stderr().starts_with("fatal: load config: ")) << c.Stderr();
  EXPECT_EQ(Slurp(configFile()), bad);
  EXPECT_EQ(logText().find("fatal"), std::string::npos);
  EXPECT_TRUE(testing::StartFailureRecorded(c.Stderr(), logText()));
}

TEST_F(ConnectorTest, ConfigurationPathThatIsNoRegularFileStopsStartUpAtOnce) {
  fs::create_directories(configDir());
  ASSERT_EQ(::mkfifo(configFile().c_str(), 0600), 0);
  Connector fifo({"-config", configFile().string()}, stderrFile());
  EXPECT_EQ(fifo.Wait(), 1);
  EXPECT_EQ(fifo.Stderr(),
            "fatal: load config: read " + configFile().string() + ": not a regular file\n");
  fs::remove(configFile());
  std::string big = "{}";
  big.resize(16 * 1024 * 1024 + 1, ' ');
  writeConfig(big);
  Connector oversized({"-config", configFile().string()}, stderrFile());
  EXPECT_EQ(oversized.Wait(), 1);
  EXPECT_EQ(oversized.Stderr(),
            "fatal: load config: read " + configFile().string() + ": larger than 16777216 bytes\n");
}

TEST_F(ConnectorTest, PortInUseLogsTheStartThenStopsWithTheListenError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Connector c({"-config", configFile().string(), "-listen", listen_}, stderrFile());
  EXPECT_EQ(c.Wait(), 1);
  ::close(fd);
  const std::string err = c.Stderr();
  const auto started = err.find("msg=\"connector started\"");
  const auto fatal = err.find("fatal: http server: ");
  EXPECT_NE(started, std::string::npos) << err;
  EXPECT_NE(fatal, std::string::npos) << err;
  EXPECT_LT(started, fatal) << err;
  // The log file no longer ends with "connector started": the reason follows it.
  const std::string log = logText();
  EXPECT_NE(log.find("msg=\"connector started\""), std::string::npos) << log;
  EXPECT_TRUE(testing::StartFailureRecorded(err, log));
}

TEST_F(ConnectorTest, HelpAndUnknownOptions) {
  Connector help({"-h"}, stderrFile());
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_TRUE(help.Stderr().starts_with(
      "Usage of " + rw::testing::TextOf(rw::testing::ConnectorProgram()) + ":\n  -config string\n"))
      << help.Stderr();
  Connector unknown({"-x"}, stderrFile());
  EXPECT_EQ(unknown.Wait(), 2);
  EXPECT_TRUE(unknown.Stderr().starts_with("flag provided but not defined: -x\nUsage of "));
  EXPECT_FALSE(fs::exists(dir_.root() / "xdg"));
}

TEST_F(ConnectorTest, PageModeWithAListenOverrideSavesAndOpensTheNewAddress) {
  // A secret edited by hand reaches the page whole, though it stands in no address.
  writeConfig(R"({"secret": "a b%c/\u00e9"})");
  Connector own({"-config", configFile().string(), "-listen", listen_}, stderrFile());
  ASSERT_TRUE(own.AwaitServing(port_)) << own.Stderr();
  EXPECT_EQ(own.Stop(), 0);
  Connector serving({"-config", configFile().string()}, stderrFile());
  ASSERT_TRUE(serving.AwaitServing(port_)) << serving.Stderr();
  Connector c({"-ui", "-config", configFile().string(), "-listen", listen_}, stderrFile());
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  EXPECT_EQ(keyThrough(launchedURL(configDir())), "a b%c/\u00e9");
  EXPECT_NE(Slurp(configFile()).find(listen_), std::string::npos);
  EXPECT_EQ(serving.Stop(), 0);
}

// Whatever answers at the address in place of this user's connector (another user's program that
// took the port first, or one that passes the question on to the real connector elsewhere) gets
// nothing: no request of page mode carries the key, and no page is opened.
TEST_F(ConnectorTest, PageModeHandsTheKeyOnlyToAConnectorThatProvesItHoldsIt) {
  writeConfig("{\"listen\": \"" + listen_ + "\"}");
  {
    Connector c({"-config", configFile().string()}, stderrFile());  // writes the secret
    ASSERT_TRUE(c.AwaitServing(port_)) << c.Stderr();
    EXPECT_EQ(c.Stop(), 0);
  }
  const std::string secret = testing::SecretOf(configFile());
  // The real connector, at another port, for the squatter that relays.
  rw::testing::TempDir elsewhere("connector-elsewhere");
  const std::uint16_t realPort = rw::testing::FreePort();
  const std::string realListen = "127.0.0.1:" + std::to_string(realPort);
  rw::testing::Put(elsewhere.root() / "config.json", Slurp(configFile()));
  Connector real({"-config", (elsewhere.root() / "config.json").string(), "-listen", realListen},
                 elsewhere.root() / "stderr.txt");
  ASSERT_TRUE(real.AwaitServing(realPort)) << real.Stderr();

  const std::string other = "another program answers there";
  struct Case {
    std::string name;
    http::Handler squatter;
    std::string why;
  } cases[] = {
      {"answers every request", [](const http::Request&, http::Response& w) { w.status = 204; },
       other},
      {"makes up a proof",
       [](const http::Request&, http::Response& w) {
         w.Set("Content-Type", "application/json");
         w.body = "{\"proof\":\"" + std::string(64, '0') + "\"}\n";
       },
       other},
      {"relays to the real connector",
       [&](const http::Request& r, http::Response& w) {
         auto got = http::Get(realListen, r.target, std::chrono::seconds(5));
         w.status = got ? got->status : 502;
         w.body = got ? got->body : "";
       },
       other},
      // The machine's router, for a user whose connector is not running.
      {"says no connector runs",
       [](const http::Request&, http::Response& w) {
         http::Error(w, 503, "no connector is running for this user");
       },
       "your connector is not running"},
  };
  for (auto& c : cases) {
    std::mutex mu;
    std::string seen;  // every request the squatter got, whole
    auto squat = http::Server::Listen(listen_, [&](const http::Request& r, http::Response& w) {
      {
        std::lock_guard lock(mu);
        seen += r.method + " " + r.target + "\n";
        for (const auto& [k, v] : r.headers) seen += k + ": " + v + "\n";
        seen += r.body;
      }
      c.squatter(r, w);
    });
    ASSERT_TRUE(squat.has_value()) << squat.error().message;
    std::thread serving([&] { (void)(*squat)->Serve(); });
    Connector ui({"-ui", "-config", configFile().string()}, stderrFile());
    EXPECT_EQ(ui.Wait(), 1) << c.name << ": " << ui.Stderr();
    (*squat)->Close();
    serving.join();
    EXPECT_TRUE(ui.Stderr().starts_with("fatal: open UI: The configuration page cannot open: at " +
                                        listen_ + ", " + c.why))
        << c.name << ": " << ui.Stderr();
    EXPECT_EQ(seen.find(secret), std::string::npos) << c.name << ": " << seen;
    EXPECT_NE(seen.find("GET /api/prove?challenge="), std::string::npos) << c.name << ": " << seen;
    EXPECT_EQ(seen.find("login"), std::string::npos) << c.name << ": " << seen;
    // The browser is shown why, on a page that carries nothing and goes nowhere.
    const std::string html = launcher(configDir());
    EXPECT_EQ(html.find(secret), std::string::npos) << c.name;
    EXPECT_EQ(html.find("http://"), std::string::npos) << c.name << ": " << html;
    fs::remove(dir_.out().string() + ".url");
  }

  // This user's own connector proves itself: the page opens with a login code that only it can
  // trade for the key, which is on no command line, in no environment and in no address.
  Connector own({"-config", configFile().string()}, stderrFile());
  ASSERT_TRUE(own.AwaitServing(port_)) << own.Stderr();
  Connector ui({"-ui", "-config", configFile().string()}, stderrFile());
  EXPECT_EQ(ui.Wait(), 0) << ui.Stderr();
  EXPECT_EQ(ui.Stderr(), "");
  const std::string url = launchedURL(configDir());
  EXPECT_EQ(Slurp(configDir() / "ui.html").find(secret), std::string::npos);
  EXPECT_EQ(Slurp(dir_.out().string() + ".url").find(secret), std::string::npos);
  EXPECT_EQ(Slurp(dir_.out().string() + ".env").find(secret), std::string::npos);
  // The code is worth nothing to another connector of the same key, nor once used.
  EXPECT_EQ(redeem(realPort, url.substr(url.find('=') + 1)).substr(0, 4), "403 ");
  EXPECT_EQ(keyThrough(url), secret);
  EXPECT_EQ(logText().find(secret), std::string::npos);
  EXPECT_EQ(own.Stop(), 0);
  EXPECT_EQ(real.Stop(), 0);
}

// A program that binds the address without listening makes every connection fail as if nothing
// were there, and may start listening the moment page mode has looked: the browser is then sent
// nowhere, so there is nothing for it to catch.
TEST_F(ConnectorTest, PageModeGivesNothingToAProgramThatListensLate) {
  writeConfig("{\"listen\": \"" + listen_ + "\"}");
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Connector ui({"-ui", "-config", configFile().string()}, stderrFile());
  EXPECT_EQ(ui.Wait(), 1) << ui.Stderr();
  ASSERT_EQ(::listen(fd, 8), 0);
  EXPECT_NE(ui.Stderr().find("the connector does not answer"), std::string::npos) << ui.Stderr();
  const std::string html = launcher(configDir());
  EXPECT_EQ(html.find(testing::SecretOf(configFile())), std::string::npos);
  EXPECT_EQ(html.find("http://"), std::string::npos) << html;
  EXPECT_EQ(html.find("code="), std::string::npos) << html;
  ::close(fd);
}

// A name in the listen address could lead the browser elsewhere ("localhost" to a program that
// holds [::1] while the connector holds 127.0.0.1): page mode names the address the connector
// binds.
TEST_F(ConnectorTest, PageModeNamesTheAddressTheConnectorBinds) {
  const std::string named = "localhost:" + std::to_string(port_);
  writeConfig("{\"listen\": \"" + named + "\"}");
  std::mutex mu;
  std::string seen;
  auto squat = http::Server::Listen("[::1]:" + std::to_string(port_),
                                    [&](const http::Request& r, http::Response& w) {
                                      std::lock_guard lock(mu);
                                      seen += r.target + "\n";
                                      w.status = 204;
                                    });
  std::thread serving;
  if (squat) serving = std::thread([&] { (void)(*squat)->Serve(); });
  {
    Connector own({"-config", configFile().string()}, stderrFile());
    ASSERT_TRUE(own.AwaitServing(port_)) << own.Stderr();
    Connector ui({"-ui", "-config", configFile().string()}, stderrFile());
    EXPECT_EQ(ui.Wait(), 0) << ui.Stderr();
    EXPECT_EQ(keyThrough(launchedURL(configDir())), testing::SecretOf(configFile()));
    EXPECT_EQ(own.Stop(), 0);
  }
  if (squat) {
    // With the connector stopped, the name's other address answers: the browser is not sent
    // there.
    fs::remove(dir_.out().string() + ".url");
    Connector ui({"-ui", "-config", configFile().string()}, stderrFile());
    EXPECT_EQ(ui.Wait(), 1) << ui.Stderr();
    EXPECT_TRUE(ui.Stderr().starts_with(
        "fatal: open UI: The configuration page cannot open: at " + listen_ +
        ", another program answers there: it is not your connector, and it was given nothing (at "
        "[::1]:" +
        std::to_string(port_) + ", another address of " + named + ")."))
        << ui.Stderr();
    EXPECT_EQ(launcher(configDir()).find("http://"), std::string::npos);
    (*squat)->Close();
    serving.join();
    EXPECT_EQ(seen.find(testing::SecretOf(configFile())), std::string::npos) << seen;
  }
}

TEST_F(ConnectorTest, InterruptClosesOpenConnections) {
  Connector c({"-config", configFile().string(), "-listen", listen_}, stderrFile());
  ASSERT_TRUE(c.AwaitServing(port_)) << c.Stderr();
  rw::testing::Conn idle(port_);
  EXPECT_EQ(idle.Request("GET", "/hello").status, 204);  // keep-alive: the connection stays open
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_TRUE(idle.SeesEof());
}

// An idle connector sleeps in every thread until something comes (a connection, a stop, a router),
// once the first seconds are over, in which it looks for a router often: none wakes of its own
// accord within 10 s.
TEST_F(ConnectorTest, IdleEveryThreadSleepsUntilSomethingComes) {
  Connector c({"-config", configFile().string(), "-listen", listen_}, stderrFile());
  ASSERT_TRUE(c.AwaitServing(port_)) << c.Stderr();
  std::optional<std::vector<std::string>> due;
  rw::testing::WaitUntil([&] {
    due = c.ThreadsDueWithin(std::chrono::seconds(10));
    return !due || due->empty();
  });
  if (!due) GTEST_SKIP() << "/proc does not tell what the threads wait for here";
  std::string shown;
  for (const auto& t : *due) shown += t + "\n";
  EXPECT_TRUE(due->empty()) << shown;
  EXPECT_EQ(c.Stop(), 0);
}

TEST_F(ConnectorTest, ReportedCallRunsTheConfiguredPrograms) {
  writeConfig(R"({"listen": ")" + listen_ + R"(", "default_country": "+33", "actions": [
    {"name": "first", "type": "exec", "path": "record",
     "args": ["{number}", "{e164}", "{name}", "", "say \"{name}\""], "dir": ")" +
              (dir_.root() / "work").string() + R"("},
    {"name": "broken", "type": "exec", "path": "no-such-program-here"},
    {"name": "opener", "type": "url", "url": "https://crm.example/?tel={e164}&n={name}&s=a+b"}]})");
  Connector c({"-config", configFile().string()}, stderrFile(),
              {.stderrKind = testing::StderrKind::Closed});
  ASSERT_TRUE(c.AwaitServing(port_));
  auto r = Fetch(port_, "POST", "/call", {{"Content-Type", "application/x-www-form-urlencoded"}},
                 "number=06+12+34+56+78&name=O%27Brien%20Jr");
  EXPECT_EQ(r.status, 204);
  const std::string recorded = dir_.Args();
  EXPECT_EQ(opened(), "[https://crm.example/?tel=%2B33612345678&n=O%27Brien%20Jr&s=a+b]\n");
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(recorded, "[06 12 34 56 78]\n[+33612345678]\n[O'Brien Jr]\n[]\n[say \"O'Brien Jr\"]\n");
  // With standard error closed, every line still reaches the log file, in dispatch order.
  const std::string log = logText();
  const auto ran =
      log.find("level=INFO msg=\"action ran\" action=first type=exec number=\"06 12 34 56 78\"");
  const auto failed = log.find("level=ERROR msg=\"action failed\" action=broken type=exec err=");
  const auto url = log.find("level=INFO msg=\"action ran\" action=opener type=url");
  ASSERT_NE(ran, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos) << log;
  ASSERT_NE(url, std::string::npos) << log;
  EXPECT_LT(ran, failed);
  EXPECT_LT(failed, url);
}

// Where the service manager keeps standard error (the journal, named by JOURNAL_STREAM, which the
// machine's administrator reads), a caller's number and name reach the user's log file alone:
// standard error gets the warnings and errors, without them, and no information line.
TEST_F(ConnectorTest, CallersNumbersAndNamesStayOutOfTheServiceManagersLog) {
  writeConfig(R"({"listen": ")" + listen_ + R"(", "default_country": "+33", "actions": [
    {"name": "crm", "type": "exec", "path": "no-such-crm-{number}", "args": ["{name}"]},
    {"name": "dialer", "type": "exec", "path": "record", "args": ["{e164}", "{name}"]}]})");
  rw::testing::Put(stderrFile(), "");  // the child's standard error, opened without a new inode
  struct stat st {};
  ASSERT_EQ(::stat(stderrFile().c_str(), &st), 0);
  const std::string journal = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  Connector c({"-config", configFile().string()}, stderrFile(),
              {.env = {"JOURNAL_STREAM=" + journal}});
  ASSERT_TRUE(c.AwaitServing(port_)) << c.Stderr();
  EXPECT_EQ(Fetch(port_, "GET", "/call?number=0612345678&name=Ada%20Lovelace").status, 204);
  EXPECT_EQ(dir_.Args(), "[+33612345678]\n[Ada Lovelace]\n");
  EXPECT_TRUE(rw::testing::WaitUntil([&] {
    return logText().find("msg=\"action failed\" action=crm") != std::string::npos;
  })) << logText();
  EXPECT_EQ(c.Stop(), 0);

  const std::string log = logText(), err = c.Stderr();
  for (const std::string_view want :
       {"msg=\"connector started\"", "fields=\"map[name:[Ada Lovelace] number:[0612345678]]\"",
        "msg=\"action ran\" action=dialer type=exec number=0612345678",
        "msg=\"action failed\" action=crm type=exec err=\"start "
        "\\\"no-such-crm-0612345678\\\": "}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  EXPECT_NE(err.find(" level=ERROR msg=\"action failed\" action=crm type=exec\n"),
            std::string::npos)
      << err;
  for (const std::string_view absent : {"612345678", "Lovelace", "level=INFO"}) {
    EXPECT_EQ(err.find(absent), std::string::npos) << absent << "\n" << err;
  }
}

TEST_F(ConnectorTest, FirstStartSeedsTheUsersFileFromTheFirstMachineDefaultWithANewSecret) {
  const std::string admin = R"({"listen": ")" + listen_ + R"(", "secret": "administrators-own",
    "allowed_origins": ["https://pbx.example"], "default_country": "+41",
    "actions": [{"name": "crm", "type": "url", "url": "https://crm.example/?n={e164}"}]})";
  const fs::path machine = writeMachineConfig("etc-a", admin);
  writeMachineConfig("etc-b", R"({"default_country": "+1"})");
  machineDirs({"etc-none", "etc-a", "etc-b"});
  const fs::path user = dir_.root() / "xdg" / "orbelo-connector" / "config.json";

  Connector first({"-ui"}, stderrFile());
  ASSERT_EQ(first.Wait(), 1) << first.Stderr();
  auto want = config::FromJSON(admin);
  auto got = config::Load(user.string());
  ASSERT_TRUE(want && got);
  EXPECT_TRUE(std::regex_match(got->Secret, std::regex("[0-9a-f]{48}"))) << got->Secret;
  want->Secret = got->Secret;
  EXPECT_EQ(*got, *want) << Slurp(user);
  EXPECT_EQ(Slurp(machine), admin);
  // Page mode says so on standard error; the log is the serving connector's.
  const std::string seeded =
      "level=INFO msg=\"config seeded from machine default\" path=" + machine.string() + "\n";
  EXPECT_NE(first.Stderr().find(seeded), std::string::npos) << first.Stderr();
  EXPECT_FALSE(fs::exists(user.parent_path() / "connector.log"));

  // The page opens with the user's own key, never the administrator's.
  Connector serving({}, stderrFile());
  ASSERT_TRUE(serving.AwaitServing(port_)) << serving.Stderr();
  Connector ui({"-ui"}, stderrFile());
  ASSERT_EQ(ui.Wait(), 0) << ui.Stderr();
  EXPECT_EQ(keyThrough(launchedURL(user.parent_path())), got->Secret);
  EXPECT_EQ(serving.Stop(), 0);

  // From then on the user's file rules, even once the administrator's default changes.
  const std::string mine = Slurp(user);
  writeMachineConfig("etc-a", R"({"default_country": "+33"})");
  Connector again({"-ui"}, stderrFile());
  ASSERT_EQ(again.Wait(), 1) << again.Stderr();
  EXPECT_EQ(Slurp(user), mine);
  EXPECT_EQ(again.Stderr().find("seeded"), std::string::npos) << again.Stderr();
}

TEST_F(ConnectorTest, InvalidMachineDefaultStopsStartUpAndWritesNothing) {
  // The first file found is the one read, even when a later one would do.
  const fs::path machine = writeMachineConfig("etc-a", "{\"listen\": 8787}");
  writeMachineConfig("etc-b", "{}");
  machineDirs({"etc-a", "etc-b"});
  Connector c({"-config", configFile().string()}, stderrFile());
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_EQ(c.Stderr(), "fatal: load config: " + machine.string() +
                            ": wrong type for listen: expected a string, got a number\n");
  EXPECT_FALSE(fs::exists(configFile()));
  EXPECT_EQ(Slurp(machine), "{\"listen\": 8787}");
}

}  // namespace
}  // namespace rw::cmd
