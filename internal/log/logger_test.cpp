#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/capture.h"
#include "log/file.h"
#include "log/log.h"
#include "testing/files.h"
#include "testing/wait.h"
#include "text/text.h"

// Counts the allocations of the calling thread, for the test that the hot path allocates nothing.
namespace {
thread_local long g_allocations = 0;
}

// GCC flags free() on memory from operator new, not seeing that this operator new is malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace rw::log {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// --- Helpers ------------------------------------------------------------------------------------

struct Captured {
  std::mutex mu;
  std::vector<std::string> writes;  // one entry per line written

  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return writes;
  }
};

class CaptureSink final : public platform::Sink {
 public:
  explicit CaptureSink(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
  // Lines logged together may arrive in one write; every write holds whole lines.
  bool Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(c_->mu);
    EXPECT_TRUE(data.ends_with('\n'));
    while (!data.empty()) {
      std::size_t end = data.find('\n') + 1;
      c_->writes.emplace_back(data.substr(0, end));
      data.remove_prefix(end);
    }
    return true;
  }

 private:
  std::shared_ptr<Captured> c_;
};

class FailingSink final : public platform::Sink {
 public:
  explicit FailingSink(std::atomic<int>* calls) : calls_(calls) {}
  bool Write(std::string_view) override {
    ++*calls_;
    return false;
  }

 private:
  std::atomic<int>* calls_;
};

// Counts bytes and lines without allocating.
class CountingSink final : public platform::Sink {
 public:
  bool Write(std::string_view data) override {
    bytes += data.size();
    lines += static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
    return true;
  }
  std::size_t bytes = 0;
  std::size_t lines = 0;
};

std::shared_ptr<Logger> CaptureLogger(std::shared_ptr<Captured> c, Level min = Level::Info) {
  std::vector<std::unique_ptr<platform::Sink>> outs;
  outs.push_back(std::make_unique<CaptureSink>(std::move(c)));
  return std::make_shared<Logger>(std::move(outs), min);
}

// --- Logger -------------------------------------------------------------------------------------

TEST(Logger, LevelFiltering) {
  auto c = std::make_shared<Captured>();
  auto logger = CaptureLogger(c, Level::Warn);
  logger->Log(Level::Debug, "d");
  logger->Log(Level::Info, "i");
  logger->Log(Level::Warn, "w");
  logger->Log(Level::Error, "e");
  logger->Log(static_cast<Level>(3), "i3");
  auto lines = c->Get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" level=WARN msg=w\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" level=ERROR msg=e\n")) << lines[1];
  EXPECT_FALSE(logger->Enabled(Level::Info));
  EXPECT_TRUE(logger->Enabled(Level::Warn));

  auto c2 = std::make_shared<Captured>();
  auto all = CaptureLogger(c2, Level::Debug);
  all->Log(Level::Debug, "d");
  ASSERT_EQ(c2->Get().size(), 1u);

  auto c3 = std::make_shared<Captured>();
  auto def = CaptureLogger(c3);  // INFO by default
  def->Log(Level::Debug, "d");
  def->Log(Level::Info, "i", {{"k", "v"}});
  ASSERT_EQ(c3->Get().size(), 1u);
  EXPECT_TRUE(c3->Get()[0].ends_with(" level=INFO msg=i k=v\n"));
}

TEST(Logger, LineShape) {
  auto c = std::make_shared<Captured>();
  auto logger = CaptureLogger(c);
  List types{"exec", "url"};
  logger->Log(Level::Info, "connector started", {{"version", "0.1.9"}, {"action_types", types}});
  auto lines = c->Get();
  ASSERT_EQ(lines.size(), 1u);
  std::regex re(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO )"
                R"(msg="connector started" version=0\.1\.9 action_types="\[exec url\]"
)");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
}

TEST(Logger, FailingOutputDoesNotStopOthers) {
  std::atomic<int> fails1{0}, fails2{0};
  auto c = std::make_shared<Captured>();
  std::vector<std::unique_ptr<platform::Sink>> outs;
  outs.push_back(std::make_unique<FailingSink>(&fails1));
  outs.push_back(std::make_unique<CaptureSink>(c));
  outs.push_back(std::make_unique<FailingSink>(&fails2));
  outs.push_back(nullptr);
  Logger logger(std::move(outs));
  for (int i = 0; i < 100; ++i) logger.Log(Level::Info, "n", {{"i", i}});
  auto lines = c->Get();
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(lines[i].ends_with(" msg=n i=" + std::to_string(i) + "\n")) << lines[i];
  }
  EXPECT_EQ(fails1, 100);
  EXPECT_EQ(fails2, 100);
}

// A record for one output alone goes there after the lines logged before it, never to the other
// outputs, while other threads log on; an index with no output writes nothing.
TEST(Logger, LogToWritesOneOutputAloneInItsPlace) {
  auto all = std::make_shared<Captured>();
  auto one = std::make_shared<Captured>();
  std::vector<std::unique_ptr<platform::Sink>> outs;
  outs.push_back(std::make_unique<CaptureSink>(all));
  outs.push_back(std::make_unique<CaptureSink>(one));
  outs.push_back(nullptr);
  Logger logger(std::move(outs));
  logger.Log(Level::Info, "before");
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) logger.Log(Level::Info, "other", {{"i", i}});
  });
  logger.LogTo(1, Level::Error, "start failed", {{"step", "load config"}, {"err", "bad"}});
  logger.LogTo(2, Level::Error, "no output");
  logger.LogTo(3, Level::Error, "no output");
  logger.LogTo(1, Level::Debug, "below the level");
  other.join();
  logger.Log(Level::Info, "after");

  const auto toAll = all->Get();
  auto toOne = one->Get();
  const auto mark = std::find_if(toOne.begin(), toOne.end(), [](const std::string& l) {
    return l.ends_with(" level=ERROR msg=\"start failed\" step=\"load config\" err=bad\n");
  });
  ASSERT_NE(mark, toOne.end());
  EXPECT_GT(mark - toOne.begin(), 0) << "after the line logged before it";
  toOne.erase(mark);
  // Without it, both outputs got the same lines in the same order.
  EXPECT_EQ(toOne, toAll);
  ASSERT_EQ(toAll.size(), 202u);
  EXPECT_TRUE(toAll.front().ends_with(" msg=before\n"));
  EXPECT_TRUE(toAll.back().ends_with(" msg=after\n"));
}

TEST(Logger, ClosedDescriptorOutputDoesNotStopFile) {
  rw::testing::TempDir dir("log-closed");
  auto path = dir.root() / "connector.log";
  auto file = platform::OpenAppend(path);
  ASSERT_TRUE(file.has_value()) << file.error().message;

  // A sink on a descriptor that has been closed, like standard error of a windowless program.
  class ClosedSink final : public platform::Sink {
   public:
    bool Write(std::string_view data) override { return ::write(-1, data.data(), data.size()) > 0; }
  };
  std::vector<std::unique_ptr<platform::Sink>> outs;
  outs.push_back(std::make_unique<ClosedSink>());
  outs.push_back(std::move(file->sink));
  {
    Logger logger(std::move(outs));
    logger.Log(Level::Info, "one");
    logger.Log(Level::Info, "two");
  }
  std::string content = rw::testing::Slurp(path);
  EXPECT_NE(content.find(" msg=one\n"), std::string::npos) << content;
  EXPECT_NE(content.find(" msg=two\n"), std::string::npos) << content;
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8, kLines = 1000;
  rw::testing::TempDir dir("log-concurrent");
  auto path = dir.root() / "connector.log";
  auto file = platform::OpenAppend(path);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  auto c = std::make_shared<Captured>();
  std::vector<std::unique_ptr<platform::Sink>> outs;
  outs.push_back(std::make_unique<CaptureSink>(c));
  outs.push_back(std::move(file->sink));
  Logger logger(std::move(outs));

  std::string longValue(3000, 'x');  // several kilobytes per line
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      FieldMap form{{"thread", {std::to_string(t)}}};
      for (int i = 0; i < kLines; ++i) {
        logger.Log(Level::Info, "call received",
                   {{"fields", form}, {"t", t}, {"i", i}, {"pad", longValue}, {"end", "end"}});
      }
    });
  }
  for (auto& th : threads) th.join();

  std::regex timeRe(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");
  auto check = [&](const std::vector<std::string>& lines) {
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
      std::size_t sp = line.find(' ');
      ASSERT_NE(sp, std::string::npos) << line.substr(0, 200);
      ASSERT_TRUE(std::regex_match(line.substr(0, sp), timeRe)) << line.substr(0, 200);
      std::string rest = line.substr(sp);
      constexpr std::string_view kHead = " level=INFO msg=\"call received\" fields=map[thread:[";
      ASSERT_TRUE(rest.starts_with(kHead)) << line.substr(0, 200);
      int t = rest[kHead.size()] - '0';
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      // Whole, and each thread's lines in its own order.
      std::string want = std::string(kHead) + std::to_string(t) + "]] t=" + std::to_string(t) +
                         " i=" + std::to_string(next[t]++) + " pad=" + longValue + " end=end\n";
      ASSERT_EQ(rest, want);
    }
  };
  check(c->Get());

  std::ifstream in(path);
  std::vector<std::string> fileLines;
  for (std::string line; std::getline(in, line);) fileLines.push_back(line + "\n");
  check(fileLines);
  // Both outputs got the lines in the same order.
  EXPECT_EQ(fileLines, c->Get());
}

// Once the buffers have grown, logging allocates nothing: with an output that others read too,
// where a warning with a caller's values is formatted a second time, as without one.
TEST(Logger, HotPathDoesNotAllocate) {
  {
    long probe = g_allocations;
    auto p = std::make_unique<int>(1);
    ASSERT_GT(g_allocations, probe) << "the counting operator new is not in use";
  }
  for (const bool withOthers : {false, true}) {
    std::vector<Output> outs;
    auto user = std::make_unique<CountingSink>();
    CountingSink* userSink = user.get();
    outs.push_back({std::move(user)});
    CountingSink* othersSink = nullptr;
    if (withOthers) {
      auto others = std::make_unique<CountingSink>();
      othersSink = others.get();
      outs.push_back({std::move(others), Audience::kOthers});
    }
    Logger logger(std::move(outs));
    FieldMap form{{"name", {"Ann"}}, {"number", {"42"}}};
    List types{"exec", "url"};
    auto logOnce = [&] {
      logger.Log(Level::Info, "call received",
                 {{"fields", Caller{CutMap{&form}}}, {"origin", Cut{""}}});
      logger.Log(
          Level::Info, "action ran",
          {{"action", Cut{"crm"}}, {"type", Cut{"exec"}}, {"number", Caller{Cut{"+33123456789"}}}});
      logger.Log(Level::Info, "connector started", {{"action_types", types}, {"n", 42}});
      logger.Log(Level::Error, "action failed",
                 {{"action", Cut{"crm"}}, {"err", Caller{Cut{"start \"crm-42\": not found"}}}});
      logger.Log(Level::Warn, "rejected /call: origin not allowed",
                 {{"origin", Cut{"https://elsewhere.example"}}});
    };
    logOnce();  // warms the per-thread buffers up
    long before = g_allocations;
    for (int i = 0; i < 100; ++i) logOnce();
    EXPECT_EQ(g_allocations - before, 0) << withOthers;
    EXPECT_EQ(userSink->lines, 505u);
    if (othersSink) {
      EXPECT_EQ(othersSink->lines, 202u);
    }
  }
}

TEST(Logger, DefaultHotPathDoesNotAllocate) {
  auto previous = Default();
  auto counting = std::make_unique<CountingSink>();
  CountingSink* sink = counting.get();
  std::vector<std::unique_ptr<platform::Sink>> outs;
  outs.push_back(std::move(counting));
  SetDefault(std::make_shared<Logger>(std::move(outs)));
  Info("call received", {{"origin", "http://localhost"}});  // warm-up
  long before = g_allocations;
  for (int i = 0; i < 100; ++i) {
    Info("action ran", {{"action", "crm"}, {"type", "exec"}, {"number", "+33123456789"}});
    Warn("unknown action type", {{"type", "x"}, {"action", "y"}});
  }
  long used = g_allocations - before;
  SetDefault(previous);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(sink->lines, 201u);
}

// --- Outputs that others read --------------------------------------------------------------------

// A line without its time field and line feed.
std::string untimed(const std::string& line) {
  return line.substr(line.find(' ') + 1, line.size() - line.find(' ') - 2);
}

std::vector<std::string> untimed(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(untimed(l));
  return out;
}

// A logger with an output of the user's (index 0) and one that others read (index 1).
struct TwoAudiences {
  std::shared_ptr<Captured> user = std::make_shared<Captured>();
  std::shared_ptr<Captured> others = std::make_shared<Captured>();
  std::shared_ptr<Logger> logger = [this] {
    std::vector<Output> outs;
    outs.push_back({std::make_unique<CaptureSink>(user), Audience::kUser});
    outs.push_back({std::make_unique<CaptureSink>(others), Audience::kOthers});
    return std::make_shared<Logger>(std::move(outs));
  }();
};

// An output that others read gets the warnings and errors alone, each without the fields marked
// as the caller's, whatever their kind or place, and with every other field as it was; the user's
// output gets every line as it would without the marks. A record for the others' output alone is
// held to the same.
TEST(Audience, OthersGetWarningsAndErrorsWithoutTheCallersValues) {
  TwoAudiences t;
  Logger& logger = *t.logger;
  const FieldMap form{{"name", {"Ada Lovelace"}}, {"number", {"0612345678"}}};
  const List args{"+33612345678", "Ada Lovelace"};
  logger.Log(Level::Info, "call received",
             {{"fields", Caller{CutMap{&form}}}, {"origin", Cut{"https://pbx.example"}}});
  logger.Log(Level::Info, "action ran",
             {{"action", Cut{"crm"}}, {"number", Caller{Cut{"0612345678"}}}});
  logger.Log(Level::Error, "action failed",
             {{"action", Cut{"crm"}},
              {"type", Cut{"exec"}},
              {"err", Caller{Cut{"start \"crm-0612345678\": executable file not found"}}}});
  logger.Log(Level::Warn, "rejected /call: origin not allowed",
             {{"origin", Cut{"https://elsewhere.example"}}, {"remote", "127.0.0.1:40000"}});
  logger.Log(Level::Warn, "caller first", {{"args", Caller{args}}, {"n", 3}, {"k", "v w"}});
  logger.Log(Level::Error, "caller alone", {{"name", Caller{std::string_view("Ada Lovelace")}}});
  logger.Log(static_cast<Level>(3), "just below a warning", {{"k", "v"}});
  logger.Log(static_cast<Level>(9), "just above an error", {{"number", Caller{Cut{"0612345678"}}}});
  logger.LogTo(1, Level::Info, "an information for the others' output alone");
  logger.LogTo(1, Level::Error, "start failed",
               {{"step", "load config"}, {"err", Caller{Cut{"0612345678"}}}});

  const std::vector<std::string> user = {
      R"(level=INFO msg="call received" fields="map[name:[Ada Lovelace] number:[0612345678]]" )"
      R"(origin=https://pbx.example)",
      R"(level=INFO msg="action ran" action=crm number=0612345678)",
      R"(level=ERROR msg="action failed" action=crm type=exec )"
      R"(err="start \"crm-0612345678\": executable file not found")",
      R"(level=WARN msg="rejected /call: origin not allowed" origin=https://elsewhere.example )"
      R"(remote=127.0.0.1:40000)",
      R"(level=WARN msg="caller first" args="[+33612345678 Ada Lovelace]" n=3 k="v w")",
      R"(level=ERROR msg="caller alone" name="Ada Lovelace")",
      R"(level=INFO+3 msg="just below a warning" k=v)",
      R"(level=ERROR+1 msg="just above an error" number=0612345678)",
  };
  const std::vector<std::string> others = {
      R"(level=ERROR msg="action failed" action=crm type=exec)",
      R"(level=WARN msg="rejected /call: origin not allowed" origin=https://elsewhere.example )"
      R"(remote=127.0.0.1:40000)",
      R"(level=WARN msg="caller first" n=3 k="v w")",
      R"(level=ERROR msg="caller alone")",
      R"(level=ERROR+1 msg="just above an error")",
      R"(level=ERROR msg="start failed" step="load config")",
  };
  EXPECT_EQ(untimed(t.user->Get()), user);
  EXPECT_EQ(untimed(t.others->Get()), others);
  // A line formatted again for the others keeps its record's time.
  const auto userLines = t.user->Get(), othersLines = t.others->Get();
  ASSERT_GE(userLines.size(), 3u);
  ASSERT_GE(othersLines.size(), 1u);
  EXPECT_EQ(othersLines[0].substr(0, othersLines[0].find(' ')),
            userLines[2].substr(0, userLines[2].find(' ')));
}

// Lines held back on a thread reach the others' output as any line does: a warning without the
// caller's values, an information not at all, in one write with the held lines.
TEST(Audience, HeldLinesReachOthersAsAnyLine) {
  TwoAudiences t;
  auto before = Default();
  SetDefault(t.logger);
  {
    Hold hold;
    Info("call received", {{"number", Caller{Cut{"0612345678"}}}});
    Warn("accepting /call from unverified origin", {{"origin", Cut{"https://pbx.example"}}});
    Error("action failed", {{"action", Cut{"crm"}}, {"err", Caller{Cut{"crm-0612345678"}}}});
    EXPECT_TRUE(t.others->Get().empty());
  }
  {
    Hold quiet;  // nothing for the others
    Info("plugin handshake (hello)");
  }
  SetDefault(before);
  EXPECT_EQ(untimed(t.user->Get()),
            (std::vector<std::string>{
                R"(level=INFO msg="call received" number=0612345678)",
                R"(level=WARN msg="accepting /call from unverified origin" )"
                R"(origin=https://pbx.example)",
                R"(level=ERROR msg="action failed" action=crm err=crm-0612345678)",
                "level=INFO msg=\"plugin handshake (hello)\"",
            }));
  EXPECT_EQ(untimed(t.others->Get()),
            (std::vector<std::string>{
                R"(level=WARN msg="accepting /call from unverified origin" )"
                R"(origin=https://pbx.example)",
                R"(level=ERROR msg="action failed" action=crm)",
            }));
}

// Threads that log at once: the others' output gets exactly the warnings of the user's output, in
// the same order, each without its caller's value.
TEST(Audience, OthersKeepTheUsersOrderUnderLoad) {
  constexpr int kThreads = 4, kLines = 500;
  TwoAudiences t;
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      for (int i = 0; i < kLines; ++i) {
        const std::string number = "06" + std::to_string(th * kLines + i);
        if (i % 3 == 0) {
          t.logger->Log(Level::Warn, "w", {{"t", th}, {"i", i}, {"number", Caller{Cut{number}}}});
        } else {
          t.logger->Log(Level::Info, "i", {{"t", th}, {"i", i}, {"number", Caller{Cut{number}}}});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> want;
  for (const auto& line : untimed(t.user->Get())) {
    if (line.starts_with("level=WARN ")) want.push_back(line.substr(0, line.find(" number=")));
  }
  EXPECT_EQ(want.size(), static_cast<std::size_t>(kThreads * ((kLines + 2) / 3)));
  EXPECT_EQ(untimed(t.others->Get()), want);
}

// --- Default logger -----------------------------------------------------------------------------

TEST(DefaultLogger, WritesToStandardErrorBeforeSetDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where nothing was installed
  EXPECT_EXIT(
      {
        Info("before set default", {{"k", "v"}, {"n", 1}});
        Warn("warned");
        Error("failed", {{"err", "x y"}});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      R"(level=INFO msg="before set default" k=v n=1
.*level=WARN msg=warned
.*level=ERROR msg=failed err="x y")");
}

TEST(DefaultLogger, ClosedStandardErrorJustFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto early = platform::StderrSink();  // made while standard error is open
        ::close(STDERR_FILENO);
        auto late = platform::StderrSink();
        bool ok = early->Write("lost\n") || late->Write("lost\n");
        // The number of standard error, reused by a file opened since, is still not written to.
        int reused = ::open("/dev/null", O_WRONLY);
        bool wrote = late->Write("lost\n");
        Info("also lost");  // the default logger survives a closed standard error
        std::exit(!ok && reused == STDERR_FILENO && !wrote ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DefaultLogger, SetDefaultAndFreeFunctions) {
  auto before = Default();
  ASSERT_NE(before, nullptr);
  auto c = std::make_shared<Captured>();
  auto mine = CaptureLogger(c);
  SetDefault(mine);
  EXPECT_EQ(Default(), mine);
  SetDefault(nullptr);  // ignored
  EXPECT_EQ(Default(), mine);
  Info("i", {{"a", 1}});
  Warn("w");
  Error("e", {{"err", rw::Error("boom")}});
  auto lines = c->Get();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" level=INFO msg=i a=1\n"));
  EXPECT_TRUE(lines[1].ends_with(" level=WARN msg=w\n"));
  EXPECT_TRUE(lines[2].ends_with(" level=ERROR msg=e err=boom\n"));
  SetDefault(before);
}

// Counts the writes it gets, and keeps what they held.
struct WriteCounter final : platform::Sink {
  bool Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu);
    writes.emplace_back(data);
    return true;
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

TEST(DefaultLogger, HoldWritesAThreadsLinesTogetherOnRelease) {
  auto before = Default();
  auto counter = std::make_unique<WriteCounter>();
  WriteCounter* sink = counter.get();
  std::vector<std::unique_ptr<platform::Sink>> outs;
  outs.push_back(std::move(counter));
  SetDefault(std::make_shared<Logger>(std::move(outs)));
  {
    Hold hold;
    Warn("one");
    {
      Hold inner;  // nested: released with the outer one
      Info("two");
    }
    std::thread([] { Info("other thread"); }).join();  // not held
    EXPECT_EQ(sink->writes.size(), 1u);
    hold.Release();
    Info("after release");
  }
  Info("plain");
  SetDefault(before);
  ASSERT_EQ(sink->writes.size(), 4u);
  EXPECT_TRUE(sink->writes[0].ends_with(" msg=\"other thread\"\n")) << sink->writes[0];
  EXPECT_NE(sink->writes[1].find(" level=WARN msg=one\ntime="), std::string::npos)
      << sink->writes[1];
  EXPECT_TRUE(sink->writes[1].ends_with(" level=INFO msg=two\n")) << sink->writes[1];
  EXPECT_TRUE(sink->writes[2].ends_with(" msg=\"after release\"\n"));
  EXPECT_TRUE(sink->writes[3].ends_with(" msg=plain\n"));
}

TEST(DefaultLogger, SetDefaultWhileLogging) {
  auto before = Default();
  auto c1 = std::make_shared<Captured>();
  auto c2 = std::make_shared<Captured>();
  auto l1 = CaptureLogger(c1);
  auto l2 = CaptureLogger(c2);
  SetDefault(l1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> logged{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        Info("tick", {{"k", "v"}});
        ++logged;
      }
    });
  }
  for (int i = 0; i < 200; ++i) SetDefault(i % 2 ? l1 : l2);
  while (logged < 1000) std::this_thread::yield();
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(c1->Get().size() + c2->Get().size(), static_cast<std::size_t>(logged.load()));
  for (const auto& l : c1->Get()) EXPECT_TRUE(l.ends_with(" msg=tick k=v\n"));
  SetDefault(before);
}

// --- Append output
// --------------------------------------------------------------------------------

TEST(OpenAppend, CreatesAppendsAndReportsErrors) {
  rw::testing::TempDir temp("log-open");
  const auto& dir = temp.root();
  auto path = dir / "connector.log";
  mode_t old = ::umask(022);
  {
    auto f = platform::OpenAppend(path);
    ASSERT_TRUE(f.has_value()) << f.error().message;
    EXPECT_EQ(f->size, 0u);
    EXPECT_TRUE(f->sink->Write("first\n"));
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "callers' numbers are for the user alone";
  ::chmod(path.c_str(), 0644);  // as an earlier version made it
  {
    auto f = platform::OpenAppend(path);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->size, 6u);
    EXPECT_TRUE(f->sink->Write("second\n"));
    EXPECT_TRUE(f->sink->Write(""));
  }
  EXPECT_EQ(rw::testing::Slurp(path), "first\nsecond\n");  // appended, never truncated
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing log is made private";

  auto missing = platform::OpenAppend(dir / "no" / "such" / "connector.log");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + (dir / "no" / "such" / "connector.log").string() +
                                         ": no such file or directory");
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  auto isDir = platform::OpenAppend(dir);
  ASSERT_FALSE(isDir.has_value());
  EXPECT_EQ(isDir.error().message, "open " + dir.string() + ": is a directory");
  EXPECT_EQ(isDir.error().code, std::errc::is_a_directory);

  // A FIFO with nobody reading it would hold every line back: refused at once.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = platform::OpenAppend(dir / "fifo");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message, "open " + (dir / "fifo").string() + ": not a regular file");
  EXPECT_EQ(fifo.error().code, std::errc::invalid_argument);
}

// The file never grows past its limit: the older lines move to ".1", which the next rotation
// replaces, so the two hold at most twice the limit and the newest lines are always in the file.
TEST(LogFile, RotatesAtItsLimitKeepingOneOlderFile) {
  rw::testing::TempDir temp("log-rotate");
  const auto path = temp.root() / "connector.log";
  const auto kept = temp.root() / "connector.log.1";
  {
    std::ofstream(path) << std::string(60, 'o') << "\n";  // left by an earlier start
  }
  constexpr std::uint64_t kMax = 100;
  auto file = OpenFile(path, kMax);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  const std::string line(29, 'a');  // 30 bytes with its line feed
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE((*file)->Write(line + static_cast<char>('0' + i) + "\n"));
    EXPECT_LE(std::filesystem::file_size(path), kMax) << i;
  }
  // 61 bytes and one line of 31, then three lines to a file.
  const auto lines = [&](char from) {
    std::string out;
    for (char c = from; c < from + 3; ++c) out += line + c + "\n";
    return out;
  };
  EXPECT_EQ(rw::testing::Slurp(path), lines('7'));
  EXPECT_EQ(rw::testing::Slurp(kept), lines('4'));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A line longer than the limit still goes out, in a file of its own.
  ASSERT_TRUE((*file)->Write(std::string(150, 'b') + "\n"));
  EXPECT_EQ(std::filesystem::file_size(path), 151u);
  EXPECT_EQ(rw::testing::Slurp(kept), lines('7'));
}

// How many of lines hold text.
long countOf(const std::vector<std::string>& lines, std::string_view text) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// What the summaries of lines left out say, kind by kind, each checked to name a known kind and
// to give that budget's own rate.
std::map<std::string, long> leftOutByKind(const std::vector<std::string>& lines) {
  static const std::regex summary(
      R"(^level=WARN msg="log lines left out" kind=(\w+) count=(\d+) requests_per_second=(\d+)$)");
  const std::map<std::string, int> rates = {{"request", kRequestsPerSecond},
                                            {"refused", kRefusedPerSecond},
                                            {"report", kReportsPerSecond}};
  std::map<std::string, long> counts;
  for (const auto& l : lines) {
    std::smatch m;
    if (!std::regex_search(l, m, summary)) {
      EXPECT_EQ(l.find("left out"), std::string::npos) << l;
      continue;
    }
    const auto rate = rates.find(m[1]);
    if (rate == rates.end()) {
      ADD_FAILURE() << "unknown kind: " << l;
      continue;
    }
    EXPECT_EQ(std::stoi(m[3]), rate->second) << l;
    EXPECT_GT(std::stol(m[2]), 0) << l;
    counts[m[1]] += std::stol(m[2]);
  }
  return counts;
}

// Refused requests flood in from two threads while reports and other requests are made: the flood
// loses its lines beyond its rate and the others lose none. A flood of reports then loses its own
// beyond theirs. Every line left out is said under its kind; lines made outside a request, on any
// thread, are never left out.
TEST(RequestLines, EachKindHasABudgetOfItsOwn) {
  Capture capture;
  const auto start = steady_clock::now();
  std::atomic<bool> stop{false};
  std::atomic<long> refused{0}, refusedMuted{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 2; ++t) {
    flood.emplace_back([&] {
      while (!stop) {
        RequestLines request(Budget::kRefused);
        Warn("rejected /api request: missing or wrong key");
        refusedMuted += request.muted();
        ++refused;
      }
    });
  }
  const bool flooded = rw::testing::WaitUntil([&] { return refusedMuted > 0; });
  constexpr int kReports = 40, kOthers = 20;
  int reportsMuted = 0, othersMuted = 0;
  for (int i = 0; i < kReports; ++i) {
    RequestLines request;
    LinesAs(Budget::kReport);
    Info("call received", {{"n", i}});
    Info("action ran", {{"n", i}});
    reportsMuted += request.muted();
  }
  for (int i = 0; i < kOthers; ++i) {
    RequestLines request;
    Info("config saved", {{"n", i}});
    othersMuted += request.muted();
  }
  std::thread([] { Info("from elsewhere"); }).join();
  Info("outside");
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_TRUE(flooded);
  EXPECT_EQ(reportsMuted, 0);
  EXPECT_EQ(othersMuted, 0);

  // Then the reports flood in, on their own budget.
  constexpr int kFlood = 1000;
  int floodMuted = 0;
  for (int i = 0; i < kFlood; ++i) {
    RequestLines request(Budget::kReport);
    Info("call received", {{"n", i}});
    Info("action ran", {{"n", i}});
    floodMuted += request.muted();
  }
  const double seconds = duration<double>(steady_clock::now() - start).count();
  EXPECT_GT(floodMuted, 0);

  std::map<std::string, long> said;
  EXPECT_TRUE(rw::testing::WaitUntil([&] {
    said = leftOutByKind(capture.Lines());
    return said["refused"] == refusedMuted && said["report"] == 2 * floodMuted;
  })) << said["refused"]
      << " of " << refusedMuted << " refused, " << said["report"] << " of " << 2 * floodMuted
      << " report lines said to be left out";
  const auto lines = capture.Lines();
  EXPECT_FALSE(leftOutByKind(lines).contains("request"));
  const long refusedWritten = refused - refusedMuted;
  EXPECT_EQ(countOf(lines, "msg=\"rejected /api request"), refusedWritten);
  EXPECT_LE(refusedWritten, kRequestBurst + static_cast<long>(kRefusedPerSecond * (seconds + 1)));
  const long reportsWritten = kReports + kFlood - floodMuted;
  EXPECT_LE(reportsWritten, kRequestBurst + static_cast<long>(kReportsPerSecond * (seconds + 1)));
  EXPECT_EQ(countOf(lines, "msg=\"call received\""), reportsWritten);
  EXPECT_EQ(countOf(lines, "msg=\"action ran\""), reportsWritten);
  EXPECT_EQ(countOf(lines, "msg=\"config saved\""), kOthers);
  EXPECT_EQ(countOf(lines, "msg=\"from elsewhere\""), 1);
  EXPECT_EQ(countOf(lines, "msg=outside"), 1);
}

// A request takes its share of a budget when it first logs under it, not before: requests that
// log nothing, or only below the logger's level, take nothing, and those that change budget before
// they log take nothing of the one they began with. Two thousand of them leave the next requests'
// lines all written, where taking at the start would have spent the burst twenty times over.
TEST(RequestLines, ABudgetIsTakenOnlyByTheLinesLoggedUnderIt) {
  Capture capture;
  constexpr int kRequests = 50, kQuietEach = 40, kTurnedEach = 2;
  int muted = 0;
  for (int i = 0; i < kRequests; ++i) {
    for (int j = 0; j < kQuietEach; ++j) {
      RequestLines quiet;
      Default()->Log(Level::Debug, "below the level");
      EXPECT_FALSE(quiet.muted());
    }
    for (int j = 0; j < kTurnedEach; ++j) {
      RequestLines turned;
      LinesAs(Budget::kRefused);
      Warn("rejected /call: origin not allowed");
    }
    RequestLines request;
    Info("plugin handshake (hello)", {{"n", i}});
    Info("config saved", {{"n", i}});  // the same share
    muted += request.muted();
  }
  EXPECT_EQ(muted, 0);
  const auto lines = capture.Lines();
  EXPECT_EQ(countOf(lines, "msg=\"plugin handshake (hello)\""), kRequests);
  EXPECT_EQ(countOf(lines, "msg=\"config saved\""), kRequests);
  EXPECT_EQ(countOf(lines, "below the level"), 0);
}

TEST(OpenAppend, CloseOnExec) {
  rw::testing::TempDir temp("log-cloexec");
  const auto& dir = temp.root();
  int before = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(before, 0);
  ::close(before);
  auto f = platform::OpenAppend(dir / "connector.log");
  ASSERT_TRUE(f.has_value());
  // The lowest free descriptor went to the file.
  int flags = ::fcntl(before, F_GETFD);
  EXPECT_NE(flags, -1);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  f->sink.reset();
}

}  // namespace
}  // namespace rw::log
