// End-to-end tests on Windows: the built connector.exe runs as a child process with a temporary
// %AppData% and a free loopback port, and is checked by what a user sees: files, log lines,
// replies, exit statuses, the programs it starts (the recorder of the tests, which writes the
// argument list that CommandLineToArgvW gives it) and the URLs it opens through the system's
// "rundll32" (under Wine that ends in "xdg-open", which ctest puts a recording stand-in for first
// in the Linux PATH; it appends a line to the file RINGWARD_URL_LOG).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/testing.h"
#include "platform/testing_windows.h"
#include "testing/connector.h"
#include "testing/env.h"
#include "testing/files.h"
#include "testing/http.h"
#include "testing/wait.h"
#include "text/text.h"

namespace rw::cmd {
namespace {

namespace fs = std::filesystem;
using platform::testing::SetW;
using platform::testing::U8;
using rw::testing::Connector;
using rw::testing::Fetch;
using rw::testing::Slurp;

// The recorder of the tests; resolved while the current folder is still the one ctest started the
// test in.
const fs::path& recorderExe() {
  static const fs::path p = fs::absolute(RINGWARD_RECORDER);
  return p;
}

std::wstring systemFolder() {
  wchar_t buf[MAX_PATH + 1];
  return std::wstring(buf, ::GetSystemDirectoryW(buf, MAX_PATH + 1));
}

// value as a form field carries it, every byte escaped.
std::string formValue(std::string_view value) {
  std::string form;
  for (unsigned char ch : value) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", ch);
    form += hex;
  }
  return form;
}

// The part of a record before "self=": the first word and the arguments.
std::string args(const std::string& record) {
  return record.substr(0, record.find("self="));
}

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "bin");
    fs::copy_file(recorderExe(), root() / "bin" / "record.exe");
    SetW(env_, L"PATH", (root() / "bin").wstring() + L";" + systemFolder());
    SetW(env_, L"APPDATA", appData().wstring());
    SetW(env_, L"RW_OUT", out().wstring());
    // No machine router: one installed on the machine never takes the test's connections.
    SetW(env_, L"RINGWARD_ROUTER_ENDPOINT",
         L"\\\\.\\pipe\\ringward-no-router-" + std::to_wstring(::GetCurrentProcessId()));
    port_ = rw::testing::FreePort();
    listen_ = "127.0.0.1:" + std::to_string(port_);
    std::error_code ec;
    urlLogStart_ = fs::file_size(urlLog(), ec);
    if (ec) urlLogStart_ = 0;
  }

  static const fs::path& urlLog() {
    static const fs::path p = fs::absolute(RINGWARD_URL_LOG);
    return p;
  }
  // The text of file p once it holds needle at or after from (bounded), and where; "" if never.
  static std::pair<std::string, std::size_t> awaitHolding(const fs::path& p,
                                                          const std::string& needle,
                                                          std::size_t from = 0) {
    std::string text;
    std::size_t at = std::string::npos;
    if (!rw::testing::WaitUntil([&] {
          text = Slurp(p);
          return (at = text.find(needle, from)) != std::string::npos;
        })) {
      return {"", std::string::npos};
    }
    return {text, at};
  }
  // The line of the URL opener that holds needle, once it has come (bounded); "" if it never did.
  std::string opened(const std::string& needle) const {
    const auto [log, at] = awaitHolding(urlLog(), needle, urlLogStart_);
    if (at == std::string::npos) return "";
    const auto start = log.rfind('\n', at) + 1;
    return log.substr(start, log.find('\n', at) - start);
  }

  const fs::path& root() const { return dir_.root(); }
  fs::path appData() const { return root() / L"Roaming \u00fc"; }
  fs::path out() const { return root() / "out.txt"; }
  fs::path configDir() const { return root() / L"cfg d\u00eer"; }
  fs::path configFile() const { return configDir() / "config.json"; }
  // A new file for every child: Wine may close an ended child's handle on the old one late, and
  // a file still open for writing cannot be opened again for writing.
  fs::path stderrFile() { return root() / ("stderr-" + std::to_string(++children_) + ".txt"); }
  std::string logText() const { return Slurp(configDir() / "connector.log"); }
  void writeConfig(const std::string& text) {
    fs::create_directories(configDir());
    platform::testing::Put(configFile(), text);
  }

  rw::testing::TempDir dir_{"connector", rw::testing::TempDir::Name::kAccented};
  rw::testing::ScopedEnv env_;
  std::uint16_t port_ = 0;
  std::string listen_;
  std::uintmax_t urlLogStart_ = 0;
  int children_ = 0;
};

TEST_F(ConnectorTest, FirstStartCreatesItsFolderUnderAppDataAndStopsWhenAsked) {
  rw::testing::TempDir ascii("connector-appdata");
  // A user name outside ASCII is common: C:\Users\J\u00e9r\u00f4me\AppData\Roaming.
  for (const fs::path& appdata : {ascii.root() / "Roaming", appData()}) {
    SCOPED_TRACE(U8(appdata));
    SetW(env_, L"APPDATA", appdata.wstring());
    listen_ = "127.0.0.1:" + std::to_string(port_ = rw::testing::FreePort());
    Connector c({"-listen", listen_}, stderrFile());
    ASSERT_TRUE(c.AwaitServing(port_)) << c.Stderr();
    const fs::path folder = appdata / "orbelo-connector";
    const std::string file = Slurp(folder / "config.json");
    EXPECT_TRUE(file.starts_with("{\n  \"listen\": \"" + listen_ + "\",\n  \"secret\": \""))
        << file;
    ASSERT_TRUE(c.RequestStop());
    EXPECT_EQ(c.Wait(), 0) << c.Stderr();
    const std::string log = Slurp(folder / "connector.log");
    const std::string path = U8(folder / "config.json");
    // A path with a space is quoted in the log, its backslashes doubled.
    std::string config = path;
    if (path.find(' ') != std::string::npos) {
      config = "\"";
      for (char ch : path) config += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
      config += '"';
    }
    EXPECT_NE(log.find(" config=" + config + " ui=http://" + listen_ + "/"), std::string::npos)
        << log;
    EXPECT_NE(log.find("level=INFO msg=\"shutting down\"\n"), std::string::npos) << log;
    EXPECT_EQ(c.Stderr(), log) << "standard error gets the same lines";
  }
}

TEST_F(ConnectorTest, WithoutAppDataTheStartStops) {
  for (const auto& value : {std::optional<std::wstring>(), std::optional<std::wstring>(L"")}) {
    SetW(env_, L"APPDATA", value);
    Connector c({"-listen", listen_}, stderrFile());
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_EQ(c.Stderr(), "fatal: resolve config path: %AppData% is not defined\n");
  }
}

TEST_F(ConnectorTest, HelpNamesTheProgramAsInvoked) {
  Connector c({"-h"}, stderrFile());
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_TRUE(
      c.Stderr().starts_with("Usage of " + U8(rw::testing::ConnectorProgram()) + ":\n  -config "))
      << c.Stderr();
}

// Started as from the desktop, with no standard error: every line still reaches the log file.
TEST_F(ConnectorTest, ReportedCallRunsTheProgramWithEveryArgumentExactlyAndOpensTheURL) {
  writeConfig(R"({"listen": ")" + listen_ + R"(", "default_country": "+33", "actions": [
    {"name": "crm", "type": "exec", "path": "record",
     "args": ["{number}", "{e164}", "{name}", "", "say \"{name}\"", "C:\\dir {name}\\", "{name} & calc"]},
    {"name": "web", "type": "url", "url": "https://crm.example/?tel={e164}&n=a+b&port=)" +
              std::to_string(port_) + R"("}]})");
  Connector c({"-config", U8(configFile())}, "");
  ASSERT_TRUE(c.AwaitServing(port_));
  // The caller's name: quotes, a backslash at the end, letters outside the ANSI code page.
  const std::string name = "J\u00e9r\u00f4me \"JJ\" \u65e5\u672c\\";
  auto r = Fetch(port_, "POST", "/call", {{"Content-Type", "application/x-www-form-urlencoded"}},
                 "number=06+12+34+56+78&name=J%C3%A9r%C3%B4me+%22JJ%22+%E6%97%A5%E6%9C%AC%5C");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(args(rw::testing::AwaitText(out())),
            "argv0=record\n[06 12 34 56 78]\n[+33612345678]\n[" + name + "]\n[]\n[say \"" + name +
                "\"]\n[C:\\dir " + name + "\\]\n[" + name + " & calc]\n");
  EXPECT_EQ(opened("port=" + std::to_string(port_)),
            "[https://crm.example/?tel=%2B33612345678&n=a+b&port=" + std::to_string(port_) + "]");
  ASSERT_TRUE(c.RequestStop());
  EXPECT_EQ(c.Wait(), 0);
  const std::string log = logText();
  EXPECT_NE(log.find("level=INFO msg=\"action ran\" action=crm type=exec"), std::string::npos)
      << log;
  EXPECT_NE(log.find("level=INFO msg=\"action ran\" action=web type=url"), std::string::npos)
      << log;
  EXPECT_NE(log.find("level=INFO msg=\"shutting down\"\n"), std::string::npos) << log;
}

// The caller's values reach the URL opener percent-encoded, with no quote or space left for the
// rundll32 command line to act on, and a program exactly as they came (one that Windows cannot
// carry, not being UTF-8, fails that action alone).
TEST_F(ConnectorTest, CallerValuesReachTheURLOpenerEncodedAndAProgramVerbatim) {
  writeConfig(R"({"listen": ")" + listen_ + R"(", "actions": [
    {"name": "rec", "type": "exec", "path": "record", "args": ["{number}", "{name}"]},
    {"name": "web", "type": "url", "url": "https://crm.example/?n={name}&s=a+b%20c&at={number}"}]})");
  Connector c({"-config", U8(configFile())}, stderrFile());
  ASSERT_TRUE(c.AwaitServing(port_)) << c.Stderr();
  int i = 0;
  for (const auto& [value, encoded] : actions::testing::kEncodedValues) {
    SCOPED_TRACE(std::string(value));
    // A number of this test and case alone finds the case's lines in the shared opener log.
    const std::string number = std::to_string(port_) + "-" + std::to_string(++i);
    auto r = Fetch(port_, "POST", "/call", {{"Content-Type", "application/x-www-form-urlencoded"}},
                   "number=" + number + "&name=" + formValue(value));
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(opened("&at=" + number + "]"),
              "[https://crm.example/?n=" + std::string(encoded) + "&s=a+b%20c&at=" + number + "]");
    if (value.starts_with('-') || value.starts_with('/')) {
      // It would begin the argument as an option: the program is not started.
      EXPECT_NE(awaitHolding(configDir() / "connector.log", "would begin with").second,
                std::string::npos);
    } else if (text::ValidUTF8(value)) {
      EXPECT_EQ(args(awaitHolding(out(), "[" + number + "]").first),
                "argv0=record\n[" + number + "]\n[" + std::string(value) + "]\n");
    } else {
      EXPECT_NE(awaitHolding(configDir() / "connector.log", "argument 2 is not valid UTF-8").second,
                std::string::npos);
    }
  }
  ASSERT_TRUE(c.RequestStop());
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}

// Windows runs a batch file through cmd.exe, where a caller name such as x" & program & " would
// start another program; the name must reach the batch file as one argument and nothing else run.
TEST_F(ConnectorTest, BatchActionWithAHostileCallerNameRunsNothingElse) {
  rw::testing::TempDir ascii("connector-batch");  // no space: no quotes needed below
  const fs::path recorder = ascii.root() / "record.exe";
  fs::copy_file(recorderExe(), recorder);
  platform::testing::Put(ascii.root() / "show.bat",
                         "@echo off\r\n>\"%~dp0bat.txt\" echo [%1] [%2]\r\n");
  std::string program = U8(ascii.root() / "show");  // found with the PATHEXT extensions
  for (std::size_t at = 0; (at = program.find('\\', at)) != std::string::npos; at += 2) {
    program.insert(at, 1, '\\');  // a JSON text
  }
  writeConfig(R"({"listen": ")" + listen_ + R"(", "actions": [
    {"name": "bat", "type": "exec", "path": ")" +
              program + R"(", "args": ["{name}", "{number}"]}]})");
  const std::string hostile = "x\" & " + U8(recorder) + " injected & \"";
  const std::string form = "number=1&name=" + formValue(hostile);

  Connector c({"-config", U8(configFile())}, stderrFile());
  ASSERT_TRUE(c.AwaitServing(port_)) << c.Stderr();
  auto r =
      Fetch(port_, "POST", "/call", {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
  EXPECT_EQ(r.status, 204);
  // The reply comes once cmd.exe has started; when it has ended, all it was going to run has run.
  c.AwaitChildren("cmd.exe");
  EXPECT_EQ(Slurp(ascii.root() / "bat.txt"),
            "[\"x\"\" & " + U8(recorder) + " injected & \"\"\"] [1]\r\n");
  EXPECT_FALSE(fs::exists(out())) << "an injected command ran: " << Slurp(out());
  ASSERT_TRUE(c.RequestStop());
  EXPECT_EQ(c.Wait(), 0);
}

// The API's key as the configuration file holds it.
std::string secretOf(const fs::path& file) {
  const std::string text = Slurp(file);
  const auto at = text.find("\"secret\": \"") + 11;
  return text.substr(at, text.find('"', at) - at);
}

// While no connector answers at the address, page mode says so (in a message box when started
// from the desktop, which has no console) with the log's record of a start that failed since the
// last one that served, shows the same in the browser through a launcher that carries no key, and
// ends with status 1. It writes nothing into the log itself.
TEST_F(ConnectorTest, PageModeWithoutAConnectorSaysWhy) {
  const std::string notRunning = "fatal: open UI: The configuration page cannot open: at " +
                                 listen_ + ", the connector does not answer.\n";
  const std::string advice =
      "Start it with the \"Ringward\" shortcut of your Startup folder (or log off and on again), "
      "then open this page again from the \"Ringward\" entry of the Start menu.\n";
  Connector c({"-ui", "-config", U8(configFile()), "-listen", listen_}, stderrFile());
  EXPECT_EQ(c.Wait(), 1) << c.Stderr();
  EXPECT_EQ(c.Stderr(), notRunning + advice);
  EXPECT_NE(Slurp(configFile()).find("\"listen\": \"" + listen_ + "\""), std::string::npos);
  const std::string secret = secretOf(configFile());
  const std::string page = Slurp(configDir() / "ui.html");
  EXPECT_NE(page.find("Le connecteur ne répond pas."), std::string::npos) << page;
  EXPECT_EQ(page.find(secret), std::string::npos);
  EXPECT_EQ(page.find("http://"), std::string::npos) << page;
  EXPECT_FALSE(fs::exists(configDir() / "connector.log"));

  // A start that failed since (a configuration that does not load, corrected by hand before page
  // mode runs) left its reason as the log's last record, which the message then gives.
  const std::string good = Slurp(configFile());
  writeConfig("{\"listen\": ,}");
  Connector failed({"-config", U8(configFile())}, stderrFile());
  EXPECT_EQ(failed.Wait(), 1);
  const std::string fatal = failed.Stderr();
  EXPECT_TRUE(fatal.starts_with("fatal: load config: ") && fatal.find('\n') + 1 == fatal.size())
      << fatal;
  writeConfig(good);
  const std::string log = logText();
  Connector after({"-ui", "-config", U8(configFile())}, stderrFile());
  EXPECT_EQ(after.Wait(), 1);
  EXPECT_EQ(after.Stderr(), notRunning +
                                "Its last start failed while reading its configuration (step "
                                "\"load config\"): " +
                                fatal.substr(20, fatal.size() - 21) + ".\n" + advice);
  EXPECT_EQ(logText(), log);

  // A start that got as far as serving since makes that failure history.
  Connector serving({"-config", U8(configFile())}, stderrFile());
  ASSERT_TRUE(serving.AwaitServing(port_)) << serving.Stderr();
  ASSERT_TRUE(serving.RequestStop());
  EXPECT_EQ(serving.Wait(), 0);
  Connector later({"-ui", "-config", U8(configFile())}, stderrFile());
  EXPECT_EQ(later.Wait(), 1);
  EXPECT_EQ(later.Stderr(), notRunning + advice);
}

// With this user's connector running, page mode writes and opens the launcher: a file of the
// user's that moves the browser on to the page with a one-time login code, which the connector
// alone trades for its key; the key is on no command line and in no address.
TEST_F(ConnectorTest, PageModeOpensThePageThroughALauncher) {
  writeConfig(R"({"listen": ")" + listen_ + R"("})");
  Connector serving({"-config", U8(configFile())}, stderrFile());
  ASSERT_TRUE(serving.AwaitServing(port_)) << serving.Stderr();
  Connector c({"-ui", "-config", U8(configFile())}, stderrFile());
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  const std::string secret = secretOf(configFile());
  ASSERT_EQ(secret.size(), 48u);
  // Wine hands a file: URL to a browser of its own rather than to the desktop's opener that the
  // other tests record, so what is checked here is the launcher that was opened.
  const std::string launcher = Slurp(configDir() / "ui.html");
  const std::string mark = "location.replace(\"http://" + listen_ + "/#code=";
  const auto at = launcher.find(mark);
  ASSERT_NE(at, std::string::npos) << launcher;
  const std::string code = launcher.substr(at + mark.size(), 64);
  EXPECT_EQ(launcher.find(secret), std::string::npos);
  auto r = Fetch(port_, "POST", "/api/login",
                 {{"Content-Type", "application/x-www-form-urlencoded"}}, "code=" + code);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"key\":\"" + secret + "\"}\n");
  EXPECT_EQ(Slurp(configDir() / "connector.log").find(secret), std::string::npos);
  EXPECT_EQ(c.Stderr().find(secret), std::string::npos);
  ASSERT_TRUE(serving.RequestStop());
  EXPECT_EQ(serving.Wait(), 0);
}

}  // namespace
}  // namespace rw::cmd
