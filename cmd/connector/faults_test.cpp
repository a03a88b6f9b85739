// The connector when its surroundings fail: a configuration folder that cannot be written, at
// start-up or while it serves; a disk that fills up during a save; a log file that cannot be
// written; a standard error that is closed or broken; a system clock that jumps. Each fault gives
// a clear error, or the connector keeps working, and config.json always holds one whole
// configuration, the old or the new.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "testing_posix.h"

namespace rw::cmd {
namespace {

using namespace testing;
using rw::testing::Fetch;

const std::vector<std::pair<std::string, std::string>> kJSON{{"Content-Type", "application/json"}};

std::string update(const std::string& name, const std::string& country = "33") {
  return R"({"actions": [{"name": ")" + name +
         R"(", "type": "exec", "path": "/bin/true", "states": ["never"]}], "default_country": ")" +
         country + "\"}";
}

void setMode(const fs::path& p, fs::perms mode) {
  fs::permissions(p, mode, fs::perm_options::replace);
}

class FaultsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Give the folder back to the workspace's clean-up whatever a test did to it.
    std::error_code ec;
    if (fs::exists(ws_.Root() / "ro")) fs::permissions(ws_.Root() / "ro", fs::perms::owner_all, ec);
    if (fs::exists(ws_.ConfigDir())) fs::permissions(ws_.ConfigDir(), fs::perms::owner_all, ec);
  }
  // Skips the test where this machine cannot keep the child from writing into a read-only folder.
  bool readOnlyWorks(const fs::path& folder) {
    setMode(folder, fs::perms::owner_read | fs::perms::owner_exec);
    const bool works = FolderReadOnlyFor(folder, noOverride());
    setMode(folder, fs::perms::owner_all);
    return works;
  }
  static ChildOptions noOverride() {
    ChildOptions o;
    o.withoutOverride = true;
    return o;
  }

  Workspace ws_{"faults"};
};

TEST_F(FaultsTest, ReadOnlyFolderAtStartUpStopsWithTheSaveErrorAndTouchesNothing) {
  fs::create_directories(ws_.ConfigDir());
  if (!readOnlyWorks(ws_.ConfigDir())) GTEST_SKIP() << "a read-only folder is writable here";
  // Canonical but for the member names' letter case, so that start-up must rewrite it.
  const std::string stale = "{\"Listen\": \"" + ws_.Listen() + "\", \"secret\": \"ab\"}";
  struct Case {
    std::string name;
    bool fileExists;
    fs::perms fileMode;
    std::string want;  // the start of standard error
  } cases[] = {
      {"file to be rewritten", true, fs::perms::owner_read | fs::perms::owner_write,
       "fatal: save config: open " + ws_.ConfigFile().string() + ": permission denied\n"},
      {"read-only file", true, fs::perms::owner_read,
       "fatal: save config: open " + ws_.ConfigFile().string() + ": permission denied\n"},
      {"no file yet", false, fs::perms::none,
       "fatal: save config: open " + ws_.ConfigFile().string() + ": permission denied\n"},
  };
  for (const auto& c : cases) {
    fs::remove(ws_.ConfigFile());
    if (c.fileExists) {
      ws_.WriteConfig(stale);
      setMode(ws_.ConfigFile(), c.fileMode);
    }
    setMode(ws_.ConfigDir(), fs::perms::owner_read | fs::perms::owner_exec);
    Connector child(ws_.Args(), ws_.StderrFile(), noOverride());
    EXPECT_EQ(child.Wait(), 1) << c.name;
    setMode(ws_.ConfigDir(), fs::perms::owner_all);
    EXPECT_EQ(child.Stderr(), c.want) << c.name;
    EXPECT_EQ(fs::exists(ws_.ConfigFile()), c.fileExists) << c.name;
    if (c.fileExists) {
      EXPECT_EQ(Slurp(ws_.ConfigFile()), stale) << c.name;
    }
    EXPECT_TRUE(ws_.Strays().empty()) << c.name;
  }
}

// A file already in canonical form needs no rewrite at start-up, only the assurance that it could
// be written, which a read-only folder does not take away; updates then need the folder.
TEST_F(FaultsTest, ReadOnlyFolderWithACanonicalFileStartsAndRefusesUpdates) {
  ws_.WriteConfig("{\"listen\": \"" + ws_.Listen() + "\"}");
  {
    Connector first(ws_.Args(), ws_.StderrFile());
    ASSERT_TRUE(first.AwaitServing(ws_.Port())) << first.Stderr();
    EXPECT_EQ(first.Stop(), 0);
  }
  const std::string canonical = Slurp(ws_.ConfigFile());
  fs::remove(ws_.LogFile());
  if (!readOnlyWorks(ws_.ConfigDir())) GTEST_SKIP() << "a read-only folder is writable here";
  setMode(ws_.ConfigDir(), fs::perms::owner_read | fs::perms::owner_exec);
  Connector child(ws_.Args(), ws_.StderrFile(), noOverride());
  ASSERT_TRUE(child.AwaitServing(ws_.Port())) << child.Stderr();
  const auto r = Fetch(ws_.Port(), "POST", "/api/config", {kJSON[0], ws_.Key()}, update("refused"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "open " + ws_.ConfigFile().string() + ": permission denied\n");
  EXPECT_EQ(child.Stop(), 0);
  setMode(ws_.ConfigDir(), fs::perms::owner_all);
  EXPECT_EQ(Slurp(ws_.ConfigFile()), canonical);
  // No log file could be made: the lines went to standard error alone.
  EXPECT_FALSE(fs::exists(ws_.LogFile()));
  EXPECT_NE(child.Stderr().find("msg=\"connector started\""), std::string::npos);
}

TEST_F(FaultsTest, FolderThatCannotBeCreatedStopsStartUp) {
  const fs::path ro = ws_.Root() / "ro";
  fs::create_directories(ro);
  if (!readOnlyWorks(ro)) GTEST_SKIP() << "a read-only folder is writable here";
  setMode(ro, fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path file = ro / "sub" / "config.json";
  Connector child({"-config", file.string(), "-listen", ws_.Listen()}, ws_.StderrFile(),
                  noOverride());
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.Stderr(),
            "fatal: save config: mkdir " + (ro / "sub").string() + ": permission denied\n");
}

TEST_F(FaultsTest, ReadOnlyFolderDuringAnUpdateKeepsTheOldFileWhole) {
  ws_.WriteConfig("{\"listen\": \"" + ws_.Listen() + "\"}");
  if (!readOnlyWorks(ws_.ConfigDir())) GTEST_SKIP() << "a read-only folder is writable here";
  Connector child(ws_.Args(), ws_.StderrFile(), noOverride());
  ASSERT_TRUE(child.AwaitServing(ws_.Port())) << child.Stderr();
  ASSERT_EQ(Fetch(ws_.Port(), "POST", "/api/config", {kJSON[0], ws_.Key()}, update("first")).status,
            200);
  const std::string first = Slurp(ws_.ConfigFile());

  struct Case {
    std::string name;
    fs::path target;
    fs::perms mode;
  } cases[] = {
      {"read-only folder", ws_.ConfigDir(), fs::perms::owner_read | fs::perms::owner_exec},
      {"read-only file", ws_.ConfigFile(), fs::perms::owner_read},
  };
  for (const auto& c : cases) {
    const auto before = fs::status(c.target).permissions();
    setMode(c.target, c.mode);
    const auto r =
        Fetch(ws_.Port(), "POST", "/api/config", {kJSON[0], ws_.Key()}, update("second", "41"));
    setMode(c.target, before);
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_TRUE(r.body.ends_with(": permission denied\n")) << c.name << ": " << r.body;
    EXPECT_EQ(Slurp(ws_.ConfigFile()), first) << c.name;
    EXPECT_TRUE(ws_.Strays().empty()) << c.name;
    // The update stays in force in memory, as documented for a failed save.
    EXPECT_NE(Fetch(ws_.Port(), "GET", "/api/config", {ws_.Key()}).body.find("\"second\""),
              std::string::npos);
  }
  // Once writable again, the next update is saved whole.
  ASSERT_EQ(Fetch(ws_.Port(), "POST", "/api/config", {kJSON[0], ws_.Key()}, update("third")).status,
            200);
  const std::string third = Slurp(ws_.ConfigFile());
  EXPECT_NE(third.find("\"name\": \"third\""), std::string::npos) << third;
  EXPECT_TRUE(third.ends_with("\n}"));
  EXPECT_EQ(child.Stop(), 0);
}

// RLIMIT_FSIZE stands in for a full disk: no write may take a file past the limit.
TEST_F(FaultsTest, DiskFullDuringASaveKeepsTheOldFileWhole) {
  ws_.WriteConfig("{\"listen\": \"" + ws_.Listen() + "\"}");
  ChildOptions full;
  full.fileSizeLimit = 16 * 1024;
  Connector child(ws_.Args(), ws_.StderrFile(), full);
  ASSERT_TRUE(child.AwaitServing(ws_.Port())) << child.Stderr();
  ASSERT_EQ(Fetch(ws_.Port(), "POST", "/api/config", {kJSON[0], ws_.Key()}, update("small")).status,
            200);
  const std::string small = Slurp(ws_.ConfigFile());

  // Three times the limit: the save fails part-way through its write.
  const auto r = Fetch(ws_.Port(), "POST", "/api/config", {kJSON[0], ws_.Key()},
                       update(std::string(48 * 1024, 'x')));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("write " + ws_.ConfigFile().string() + ": ")) << r.body;
  EXPECT_EQ(Slurp(ws_.ConfigFile()), small);
  EXPECT_TRUE(ws_.Strays().empty());

  ASSERT_EQ(Fetch(ws_.Port(), "POST", "/api/config", {kJSON[0], ws_.Key()}, update("again")).status,
            200);
  EXPECT_NE(Slurp(ws_.ConfigFile()).find("\"name\": \"again\""), std::string::npos);
  EXPECT_EQ(child.Stop(), 0);
}

TEST_F(FaultsTest, DiskFullAtStartUpStopsWithTheSaveErrorAndTouchesNothing) {
  // Compact JSON that start-up must rewrite, indented and so larger than the limit.
  std::string actions;
  for (int i = 0; i < 20; ++i) {
    actions += std::string(i ? "," : "") + R"({"name":"a)" + std::to_string(i) +
               R"(","type":"exec","path":"/bin/true","states":["never"]})";
  }
  const std::string compact = R"({"listen":")" + ws_.Listen() + R"(","actions":[)" + actions + "]}";
  ws_.WriteConfig(compact);
  ChildOptions full;
  full.fileSizeLimit = static_cast<long long>(compact.size()) + 100;
  Connector child(ws_.Args(), ws_.StderrFile(), full);
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_TRUE(child.Stderr().find("fatal: save config: write " + ws_.ConfigFile().string() +
                                  ": ") != std::string::npos)
      << child.Stderr();
  EXPECT_EQ(Slurp(ws_.ConfigFile()), compact);
  EXPECT_TRUE(ws_.Strays().empty());
  EXPECT_TRUE(StartFailureRecorded(child.Stderr(), Slurp(ws_.LogFile())));
}

// Something other than a file where the log should be is no place for lines: a FIFO would hold
// the start (nobody reads it) or hand every line to whoever does. The start stops and says why,
// and the configuration is left as it was.
TEST_F(FaultsTest, ALogPathThatIsNoFileStopsTheStart) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"a folder", [&] { fs::create_directories(ws_.LogFile()); }, "is a directory"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(ws_.LogFile().c_str(), 0600), 0); },
       "not a regular file"},
  };
  for (auto& c : cases) {
    fs::remove_all(ws_.ConfigDir());
    const std::string config = "{\"listen\": \"" + ws_.Listen() + "\"}";
    ws_.WriteConfig(config);
    c.make();
    Connector child(ws_.Args(), ws_.StderrFile());
    EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 1) << c.name;
    EXPECT_EQ(child.Stderr(),
              "fatal: open log: open " + ws_.LogFile().string() + ": " + c.reason + "\n")
        << c.name;
    EXPECT_EQ(Slurp(ws_.ConfigFile()), config) << c.name;
  }
  // A FIFO that something reads is refused all the same.
  fs::remove_all(ws_.ConfigDir());
  ws_.WriteConfig("{}");
  ASSERT_EQ(::mkfifo(ws_.LogFile().c_str(), 0600), 0);
  const int reader = ::open(ws_.LogFile().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Connector child(ws_.Args(), ws_.StderrFile());
  EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(child.Stderr().find(": not a regular file\n"), std::string::npos) << child.Stderr();
  char buf[64];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "no line went to the reader";
  ::close(reader);
}

TEST_F(FaultsTest, UnwritableLogFileLeavesTheLinesOnStandardError) {
  struct Case {
    std::string name;
    std::function<void()> breakLog;
    ChildOptions opts;
  };
  std::vector<Case> cases;
  ChildOptions noOverride;
  noOverride.withoutOverride = true;
  cases.push_back({"a read-only log file",
                   [&] {
                     std::ofstream(ws_.LogFile()) << "";
                     setMode(ws_.LogFile(), fs::perms::owner_read);
                   },
                   noOverride});
  // The log file is opened, but every write to it fails as on a full disk.
  ChildOptions full;
  full.fileSizeLimit = 4096;
  cases.push_back({"a log file on a full disk",
                   [&] { std::ofstream(ws_.LogFile()) << std::string(8192, '#') << '\n'; }, full});

  for (auto& c : cases) {
    fs::remove_all(ws_.ConfigDir());
    ws_.WriteConfig("{\"listen\": \"" + ws_.Listen() + "\"}");
    c.breakLog();
    const std::string logBefore = fs::is_regular_file(ws_.LogFile()) ? Slurp(ws_.LogFile()) : "";
    {
      Connector child(ws_.Args(), ws_.StderrFile(), c.opts);
      ASSERT_TRUE(child.AwaitServing(ws_.Port())) << c.name << ": " << child.Stderr();
      EXPECT_EQ(Fetch(ws_.Port(), "GET", "/call?number=42").status, 204) << c.name;
      EXPECT_EQ(
          Fetch(ws_.Port(), "POST", "/api/config", {kJSON[0], ws_.Key()}, update("kept")).status,
          200)
          << c.name;
      EXPECT_EQ(child.Stop(), 0) << c.name;
      const std::string err = child.Stderr();
      EXPECT_NE(err.find("msg=\"call received\" fields=map[number:[42]]"), std::string::npos)
          << c.name << ": " << err;
      EXPECT_NE(err.find("msg=\"config saved\" actions=1"), std::string::npos) << c.name;
      EXPECT_NE(err.find("msg=\"shutting down\""), std::string::npos) << c.name;
    }
    if (fs::is_regular_file(ws_.LogFile())) {
      EXPECT_EQ(Slurp(ws_.LogFile()), logBefore) << c.name;
    }
    EXPECT_NE(Slurp(ws_.ConfigFile()).find("\"kept\""), std::string::npos) << c.name;
  }
}

TEST_F(FaultsTest, BrokenStandardErrorLeavesEveryLineInTheLogFile) {
  const struct {
    const char* name;
    StderrKind kind;
  } cases[] = {
      {"closed", StderrKind::Closed},
      {"on a full device", StderrKind::DiskFull},
      {"a pipe nobody reads", StderrKind::BrokenPipe},
  };
  for (const auto& c : cases) {
    fs::remove_all(ws_.ConfigDir());
    ChildOptions opts;
    opts.stderrKind = c.kind;
    Connector child(ws_.Args(), ws_.StderrFile(), opts);
    ASSERT_TRUE(child.AwaitServing(ws_.Port())) << c.name;
    EXPECT_EQ(Fetch(ws_.Port(), "GET", "/call?number=42").status, 204) << c.name;
    EXPECT_EQ(
        Fetch(ws_.Port(), "POST", "/api/config", {kJSON[0], ws_.Key()}, update("kept")).status, 200)
        << c.name;
    EXPECT_EQ(child.Stop(), 0) << c.name;
    const std::string log = Slurp(ws_.LogFile());
    for (const char* msg : {"msg=\"connector started\"", "msg=\"call received\"",
                            "msg=\"config saved\"", "msg=\"shutting down\""}) {
      EXPECT_NE(log.find(msg), std::string::npos) << c.name << ": " << msg << "\n" << log;
    }
    EXPECT_TRUE(MalformedLines(log).empty()) << c.name << ": " << log;
  }
}

// libfaketime (installed by scripts/setup) makes the child's wall clock jump when a file changes,
// while its monotonic clock runs on: the log's times, the replies' Date headers and the saves
// must follow the wall clock wherever it goes, backwards too, without stalling or failing.
TEST_F(FaultsTest, WallClockJumpsBackAndForthWhileServing) {
  fs::path lib;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib", ec)) {
    if (fs::exists(e.path() / "faketime" / "libfaketimeMT.so.1")) {
      lib = e.path() / "faketime" / "libfaketimeMT.so.1";
    }
  }
  if (lib.empty()) GTEST_SKIP() << "libfaketimeMT.so.1 is missing (Debian package libfaketime)";
  const fs::path stamp = ws_.Root() / "faketime";
  const auto setClock = [&](const std::string& when) {
    std::ofstream(stamp) << "@" << when << "\n";
  };
  setClock("2030-06-15 12:00:00");
  const char* asan = std::getenv("ASAN_OPTIONS");
  ChildOptions opts;
  opts.env = {"LD_PRELOAD=" + lib.string(), "FAKETIME_TIMESTAMP_FILE=" + stamp.string(),
              "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=UTC",
              // The sanitizer's run-time is no longer the first library loaded; that is fine here.
              std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
  Connector child(ws_.Args(), ws_.StderrFile(), opts);
  ASSERT_TRUE(child.AwaitServing(ws_.Port())) << child.Stderr();

  const struct {
    const char* clock;
    const char* logDate;   // the date that log lines show
    const char* httpDate;  // the date that the Date header shows
  } steps[] = {
      {"2001-09-09 01:46:40", "2001-09-09T", "Sun, 09 Sep 2001"},
      {"1970-01-01 00:00:00", "1970-01-01T", "Thu, 01 Jan 1970"},
      {"1969-07-20 20:17:00", "1969-07-20T", "Sun, 20 Jul 1969"},
      {"2099-12-31 23:00:00", "2099-12-31T", "Thu, 31 Dec 2099"},
      {"2030-06-15 12:00:00", "2030-06-15T", "Sat, 15 Jun 2030"},
  };
  for (const auto& s : steps) {
    setClock(s.clock);
    const auto hello = Fetch(ws_.Port(), "GET", "/hello");
    EXPECT_EQ(hello.status, 204) << s.clock;
    EXPECT_TRUE(hello.header("Date").starts_with(s.httpDate))
        << s.clock << ": " << hello.header("Date");
    std::string number = s.clock;
    std::replace(number.begin(), number.end(), ' ', '+');
    EXPECT_EQ(Fetch(ws_.Port(), "GET", "/call?number=" + number).status, 204) << s.clock;
    const auto saved =
        Fetch(ws_.Port(), "POST", "/api/config", {kJSON[0], ws_.Key()}, update(s.clock));
    EXPECT_EQ(saved.status, 200) << s.clock << ": " << saved.body;
    EXPECT_NE(Slurp(ws_.ConfigFile()).find(s.clock), std::string::npos) << s.clock;
  }
  EXPECT_EQ(child.Stop(), 0);
  const std::string log = Slurp(ws_.LogFile());
  EXPECT_TRUE(MalformedLines(log).empty()) << log;
  for (const auto& s : steps) {
    // The line of the step's call report carries the step's date.
    const std::string line = std::string("time=") + s.logDate;
    const auto at = log.find("msg=\"call received\" fields=\"map[number:[" + std::string(s.clock));
    ASSERT_NE(at, std::string::npos) << s.clock << "\n" << log;
    const auto start = log.rfind('\n', at);
    EXPECT_EQ(log.compare(start + 1, line.size(), line), 0)
        << s.clock << ": " << log.substr(start + 1, at - start);
  }
}

}  // namespace
}  // namespace rw::cmd
