// Tests only: what the POSIX end-to-end tests of the connector share beside the toolkit's
// Connector (testing/connector.h): the folder that one test gives it, whether a read-only folder
// is read-only for it, values read from it until they settle, and checks of its log. Used by one
// test thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "platform/testing_posix.h"
#include "testing/connector.h"
#include "testing/files.h"
#include "testing/http.h"
#include "testing/process.h"
#include "testing/wait.h"

namespace rw::cmd::testing {

namespace fs = std::filesystem;
using rw::testing::ChildOptions;
using rw::testing::Connector;
using rw::testing::FreePort;
using rw::testing::Slurp;
using rw::testing::StatusOf;
using rw::testing::StderrKind;
// A loopback TCP client that sends bytes exactly as given and reads whatever comes back.
using RawConn = rw::testing::Conn;

// Whether a child run with opts is refused writing into folder: false on a machine where the
// child keeps the power to write anyway (no capability to give up, or a file system that ignores
// modes), where a test that relies on it can only be skipped.
inline bool FolderReadOnlyFor(const fs::path& folder, const ChildOptions& opts) {
  const fs::path probe = folder / ".probe";
  ChildOptions withNull = opts;
  withNull.stderrFile = "/dev/null";
  // Status 3 tells a refused write from a child that could not even be set up (126).
  auto child = rw::testing::Process::Start(
      {"/bin/sh", "-c", "echo x 2>/dev/null > \"$0\" || exit 3", probe.string()}, withNull);
  const int status = child.Wait(std::chrono::seconds(10));
  std::error_code ec;
  const bool wrote = fs::exists(probe, ec);
  fs::remove(probe, ec);
  return status == 3 && !wrote;
}

// Polls read until it gives a value no greater than target, for at most the given time; returns
// the last value read.
inline int SettlesTo(const std::function<int()>& read, int target, int seconds = 20) {
  int v = 0;
  rw::testing::WaitUntil([&] { return (v = read()) <= target; }, std::chrono::seconds(seconds));
  return v;
}

// Polls read until it gives a value no less than target, for at most the given time; returns the
// last value read.
inline int RisesTo(const std::function<int()>& read, int target, int seconds = 20) {
  return -SettlesTo([&] { return -read(); }, -target, seconds);
}

// The secret of a configuration file, which every start writes.
inline std::string SecretOf(const fs::path& configFile) {
  const std::string file = Slurp(configFile);
  const auto at = file.find("\"secret\": \"");
  if (at == std::string::npos) return "";
  const auto start = at + 11;
  return file.substr(start, file.find('"', start) - start);
}

// A temporary folder for one test (the configuration folder, standard error, stand-in programs),
// with XDG_CONFIG_HOME (and XDG_CONFIG_DIRS) pointing inside it so that nothing reaches the user's
// own configuration (nor reads the machine's).
class Workspace {
 public:
  explicit Workspace(const std::string& name) : dir_(name) {
    dir_.SetEnv("XDG_CONFIG_HOME", (dir_.root() / "xdg").string());
    dir_.SetEnv("XDG_CONFIG_DIRS", (dir_.root() / "etc").string());  // no administrator's file
    // No machine router: one installed on the machine never takes the test's connections.
    dir_.SetEnv("RINGWARD_ROUTER_ENDPOINT", (dir_.root() / "no-router" / "router.sock").string());
    // No service manager: a router of the test's never tells the one that runs the tests.
    dir_.SetEnv("NOTIFY_SOCKET", std::nullopt);
    // Nor its log: a connector's standard error is what the test makes it, whatever runs the tests.
    dir_.SetEnv("INVOCATION_ID", std::nullopt);
    dir_.SetEnv("JOURNAL_STREAM", std::nullopt);
    port_ = FreePort();
    listen_ = "127.0.0.1:" + std::to_string(port_);
  }
  const fs::path& Root() const { return dir_.root(); }
  fs::path ConfigDir() const { return dir_.root() / "cfg"; }
  fs::path ConfigFile() const { return ConfigDir() / "config.json"; }
  fs::path LogFile() const { return ConfigDir() / "connector.log"; }
  fs::path StderrFile() const { return dir_.root() / "stderr.txt"; }
  std::uint16_t Port() const { return port_; }
  const std::string& Listen() const { return listen_; }
  void WriteConfig(const std::string& text) const {
    fs::create_directories(ConfigDir());
    std::ofstream(ConfigFile(), std::ios::binary) << text;
  }
  // Files other than config.json and connector.log in the configuration folder: what an
  // interrupted save would leave behind.
  std::vector<std::string> Strays() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ConfigDir(), ec)) {
      const auto name = e.path().filename().string();
      if (name != "config.json" && name != "connector.log") out.push_back(name);
    }
    return out;
  }
  // The "Authorization" header that the configuration API asks for, once a start has written the
  // configuration file.
  std::pair<std::string, std::string> Key() const {
    return {"Authorization", "Bearer " + SecretOf(ConfigFile())};
  }
  std::vector<std::string> Args() const {
    return {"-config", ConfigFile().string(), "-listen", listen_};
  }
  // The folder itself: bin/ first in PATH, $OUT for recording stand-in programs.
  const platform::testing::RecorderDir& Dir() const { return dir_; }
  // Sets (or removes) an environment variable until the workspace goes.
  void SetEnv(const std::string& name, const std::optional<std::string>& value) {
    dir_.SetEnv(name, value);
  }

 private:
  platform::testing::RecorderDir dir_;
  std::uint16_t port_ = 0;
  std::string listen_;
};

// Every line of a log text that is not one whole record: "time=" and a well-formed RFC 3339 time
// with milliseconds, then " level=". Bytes that no record may hold raw (NUL) count as breaking it.
inline std::vector<std::string> MalformedLines(const std::string& log) {
  std::vector<std::string> bad;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    const bool unterminated = end == std::string::npos;
    if (unterminated) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    start = end + 1;
    const auto digits = [&](std::size_t from, std::size_t n) {
      if (line.size() < from + n) return false;
      for (std::size_t i = from; i < from + n; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
      }
      return true;
    };
    // time=2026-07-07T08:50:46.123Z or ...123+02:00
    bool ok = !unterminated && line.starts_with("time=") && digits(5, 4) && line.size() > 29 &&
              line[9] == '-' && digits(10, 2) && line[12] == '-' && digits(13, 2) &&
              line[15] == 'T' && digits(16, 2) && line[18] == ':' && digits(19, 2) &&
              line[21] == ':' && digits(22, 2) && line[24] == '.' && digits(25, 3) &&
              line.find('\0') == std::string_view::npos;
    if (ok) {
      const std::string_view rest = line.substr(28);
      ok =
          rest.starts_with("Z level=") || (rest.size() > 14 && (rest[0] == '+' || rest[0] == '-') &&
                                           rest.substr(6, 7) == " level=");
    }
    if (!ok) bad.emplace_back(line);
  }
  return bad;
}

// Whether a start that failed said so where it should: standard error ends with its one line
// "fatal: STEP: ERR", and the last record of the log text is the ERROR "start failed" with that
// step and error as "step" and "err".
inline ::testing::AssertionResult StartFailureRecorded(const std::string& err,
                                                       const std::string& log) {
  const auto at = err.find("fatal: ");
  if (at == std::string::npos || err.find("fatal: ", at + 1) != std::string::npos ||
      err.find('\n', at) + 1 != err.size()) {
    return ::testing::AssertionFailure() << "not one fatal line at the end: " << err;
  }
  const std::string line = err.substr(at + 7, err.size() - at - 8);
  const auto colon = line.find(": ");
  const std::string step = line.substr(0, colon), reason = line.substr(colon + 2);
  // Both without the time, which leads each record up to its first space.
  const std::string made = log::FormatLine(std::chrono::system_clock::now(), log::Level::Error,
                                           "start failed", {{"step", step}, {"err", reason}});
  const std::string want = made.substr(made.find(' '));
  if (!log.ends_with('\n')) return ::testing::AssertionFailure() << "no whole last line: " << log;
  const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  if (last.substr(last.find(' ')) != want) {
    return ::testing::AssertionFailure() << "the log ends with " << last << "not with" << want;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace rw::cmd::testing
