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
  // The page that page mode opened: the opener is handed the launcher in folder (never the page's
  // own URL, which holds the key), and the launcher moves the browser on to the page.
  std::string openedPage(const fs::path& folder) const {
    const fs::path launcher = folder / "ui.html";
    EXPECT_EQ(opened(), "[" + platform::FileURL(launcher) + "]\n");
    const std::string html = Slurp(launcher);
    const std::string mark = "location.replace(\"";
    const auto at = html.find(mark);
    if (at == std::string::npos) return "no launcher: " + html;
    const auto start = at + mark.size();
    const std::string url = html.substr(start, html.find('"', start) - start);
    EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"),
              std::string::npos)
        << html;
    struct stat st {};
    EXPECT_EQ(::stat(launcher.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the launcher holds the key";
    return "[" + url + "]\n";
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

TEST_F(ConnectorTest, FirstStartInPageModeCreatesTheDefaultFilesAndOpensThePage) {
  // Nothing answers at the address: the page is opened all the same, with a word on it.
  Connector c({"-ui", "-listen", listen_}, stderrFile());
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  EXPECT_EQ(c.Stderr(), "connector: no connector answers at " + listen_ +
                            "; the page opens once one runs there\n");
  const fs::path folder = dir_.root() / "xdg" / "orbelo-connector";
  const std::string file = Slurp(folder / "config.json");
  EXPECT_TRUE(file.starts_with("{\n  \"listen\": \"" + listen_ + "\",\n  \"secret\": \"")) << file;
  EXPECT_TRUE(file.ends_with("\",\n  \"actions\": null\n}")) << file;
  // The page learns the API's key from the fragment, which no log line shows.
  const std::string secret = testing::SecretOf(folder / "config.json");
  ASSERT_EQ(secret.size(), 48u) << file;
  EXPECT_EQ(openedPage(folder), "[http://" + listen_ + "/#key=" + secret + "]\n");
  EXPECT_TRUE(fs::exists(folder / "connector.log"));
  EXPECT_EQ(Slurp(folder / "connector.log").find(secret), std::string::npos);
  EXPECT_EQ(c.Stderr().find(secret), std::string::npos);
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
  EXPECT_NE(
      log.find("level=INFO msg=\"connector started\" version=0.1.9 listen=" + listen_ +
               " config=" + configFile().string() + " ui=http://" + listen_ + "/ action_types=\""),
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
  // A secret edited by hand reaches the page percent-encoded.
  writeConfig(R"({"secret": "a b%c/\u00e9"})");
  Connector c({"-ui", "-config", configFile().string(), "-listen", listen_}, stderrFile());
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  EXPECT_EQ(openedPage(configDir()), "[http://" + listen_ + "/#key=a%20b%25c%2F%C3%A9]\n");
  EXPECT_NE(Slurp(configFile()).find(listen_), std::string::npos);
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

  struct Case {
    std::string name;
    http::Handler squatter;
  } cases[] = {
      {"answers every request", [](const http::Request&, http::Response& w) { w.status = 204; }},
      {"makes up a proof",
       [](const http::Request&, http::Response& w) {
         w.Set("Content-Type", "application/json");
         w.body = "{\"proof\":\"" + std::string(64, '0') + "\"}\n";
       }},
      {"relays to the real connector",
       [&](const http::Request& r, http::Response& w) {
         auto got = http::Get(realListen, r.target, std::chrono::seconds(5));
         w.status = got ? got->status : 502;
         w.body = got ? got->body : "";
       }},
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
    EXPECT_TRUE(ui.Stderr().starts_with("fatal: open UI: something else answers at " + listen_ +
                                        ", not this user's connector"))
        << c.name << ": " << ui.Stderr();
    EXPECT_EQ(seen.find(secret), std::string::npos) << c.name << ": " << seen;
    EXPECT_NE(seen.find("GET /api/prove?challenge="), std::string::npos) << c.name << ": " << seen;
    EXPECT_FALSE(fs::exists(dir_.out().string() + ".url")) << c.name << ": a page was opened";
    EXPECT_FALSE(fs::exists(configDir() / "ui.html")) << c.name;
  }

  // This user's own connector proves itself: the page opens, and the key is on no command line
  // and in no environment of what page mode starts.
  Connector own({"-config", configFile().string()}, stderrFile());
  ASSERT_TRUE(own.AwaitServing(port_)) << own.Stderr();
  Connector ui({"-ui", "-config", configFile().string()}, stderrFile());
  EXPECT_EQ(ui.Wait(), 0) << ui.Stderr();
  EXPECT_EQ(ui.Stderr().find(secret), std::string::npos) << ui.Stderr();
  EXPECT_EQ(ui.Stderr().find("no connector answers"), std::string::npos) << ui.Stderr();
  EXPECT_EQ(openedPage(configDir()), "[http://" + listen_ + "/#key=" + secret + "]\n");
  EXPECT_EQ(Slurp(dir_.out().string() + ".url").find(secret), std::string::npos);
  EXPECT_EQ(Slurp(dir_.out().string() + ".env").find(secret), std::string::npos);
  EXPECT_EQ(own.Stop(), 0);
  EXPECT_EQ(real.Stop(), 0);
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
    EXPECT_EQ(openedPage(configDir()),
              "[http://" + listen_ + "/#key=" + testing::SecretOf(configFile()) + "]\n");
    EXPECT_EQ(own.Stop(), 0);
  }
  if (squat) {
    // With the connector stopped, the name's other address answers: no page is opened there.
    fs::remove(dir_.out().string() + ".url");
    Connector ui({"-ui", "-config", configFile().string()}, stderrFile());
    EXPECT_EQ(ui.Wait(), 1) << ui.Stderr();
    EXPECT_TRUE(ui.Stderr().starts_with("fatal: open UI: something else answers at [::1]:" +
                                        std::to_string(port_) + " for " + named))
        << ui.Stderr();
    EXPECT_FALSE(fs::exists(dir_.out().string() + ".url"));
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

TEST_F(ConnectorTest, FirstStartSeedsTheUsersFileFromTheFirstMachineDefaultWithANewSecret) {
  const std::string admin = R"({"listen": ")" + listen_ + R"(", "secret": "administrators-own",
    "allowed_origins": ["https://pbx.example"], "default_country": "+41",
    "actions": [{"name": "crm", "type": "url", "url": "https://crm.example/?n={e164}"}]})";
  const fs::path machine = writeMachineConfig("etc-a", admin);
  writeMachineConfig("etc-b", R"({"default_country": "+1"})");
  machineDirs({"etc-none", "etc-a", "etc-b"});
  const fs::path user = dir_.root() / "xdg" / "orbelo-connector" / "config.json";

  Connector first({"-ui"}, stderrFile());
  ASSERT_EQ(first.Wait(), 0) << first.Stderr();
  auto want = config::FromJSON(admin);
  auto got = config::Load(user.string());
  ASSERT_TRUE(want && got);
  EXPECT_TRUE(std::regex_match(got->Secret, std::regex("[0-9a-f]{48}"))) << got->Secret;
  // The page opens with the user's own key, never the administrator's.
  EXPECT_EQ(openedPage(user.parent_path()), "[http://" + listen_ + "/#key=" + got->Secret + "]\n");
  want->Secret = got->Secret;
  EXPECT_EQ(*got, *want) << Slurp(user);
  EXPECT_EQ(Slurp(machine), admin);
  const std::string seeded =
      "level=INFO msg=\"config seeded from machine default\" path=" + machine.string() + "\n";
  const std::string log = Slurp(user.parent_path() / "connector.log");
  EXPECT_NE(log.find(seeded), std::string::npos) << log;

  // From then on the user's file rules, even once the administrator's default changes.
  const std::string mine = Slurp(user);
  writeMachineConfig("etc-a", R"({"default_country": "+33"})");
  fs::remove(dir_.out().string() + ".url");
  Connector again({"-ui"}, stderrFile());
  ASSERT_EQ(again.Wait(), 0) << again.Stderr();
  EXPECT_EQ(openedPage(user.parent_path()), "[http://" + listen_ + "/#key=" + got->Secret + "]\n");
  EXPECT_EQ(Slurp(user), mine);
  EXPECT_EQ(Slurp(user.parent_path() / "connector.log").find(seeded, log.size()),
            std::string::npos);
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
