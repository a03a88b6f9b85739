/*
 * Starts real child processes and checks what each one saw or how it ended. The fixture puts a
 * recorder program into a temporary folder before each test; a test starts it through
 * StartProcess, waits for it, then reads the text it left about its arguments, folder, streams,
 * descriptors and signal mask. Other tests use system programs for exit results, or provoke start
 * errors and compare the messages. Environment changes go through the fixture's folder object,
 * while the signal mask and current folder are put back by hand.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/testing_posix.h"

namespace rw::platform {
namespace {

namespace fs = std::filesystem;
using testing::RecorderDir;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::WriteRecorder(dir_.root() / "bin" / "record"); }

  // Waits before reading, since the record is complete only once the child has ended. A failed
  // start is reported without stopping the test and yields "".
  std::string run(const std::string& program, const std::vector<std::string>& args,
                  const std::string& dir) {
    auto p = StartProcess(program, args, dir);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
    if (!p) return "";
    Wait(*p);
    return testing::Slurp(dir_.out());
  }

  RecorderDir dir_{"process"};
};

// Wait says how the program ended, and Reap tells the same from its own thread.
TEST_F(ProcessTest, WaitAndReapSayHowTheProgramEnded) {
  const struct {
    std::string program;
    std::vector<std::string> args;
    Exit want;
  } cases[] = {
      {"/bin/true", {}, {}},
      {"/bin/false", {}, {.code = 1}},
      {"/bin/sh", {"-c", "exit 255"}, {.code = 255}},
      {"/bin/sh", {"-c", "kill -KILL $$"}, {.signaled = true, .code = SIGKILL}},
  };
  for (const auto& c : cases) {
    const std::string name = c.program + " " + (c.args.empty() ? "" : c.args.back());
    auto waited = StartProcess(c.program, c.args, "");
    ASSERT_TRUE(waited.has_value()) << name;
    const Exit got = Wait(*waited);
    EXPECT_EQ(got, c.want) << name << ": " << got.signaled << " " << got.code;
    EXPECT_EQ(got.failed(), c.want.signaled || c.want.code != 0) << name;

    // A second process is needed because a child's exit status can be collected only once.
    auto reaped = StartProcess(c.program, c.args, "");
    ASSERT_TRUE(reaped.has_value()) << name;
    // Shared because a promise cannot be copied, as a std::function's target must be, and so that
    // a late callback still finds it after a timeout has ended the test.
    auto told = std::make_shared<std::promise<Exit>>();
    std::future<Exit> end = told->get_future();
    Reap(*reaped, [told](Exit e) { told->set_value(e); });
    ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    EXPECT_EQ(end.get(), c.want) << name;
  }
}

// A process that is ending counts as ended from the moment it is killed: a zombie not reaped yet,
// then gone altogether; one that runs does not.
TEST_F(ProcessTest, ProcessEndedOnceKilledReapedOrNot) {
  EXPECT_FALSE(ProcessEnded(static_cast<std::uint32_t>(::getpid())));
  const std::vector<std::string> args = {"60"};
  auto p = StartProcess("/bin/sleep", args, "");
  ASSERT_TRUE(p.has_value());
  const auto id = static_cast<std::uint32_t>(p->id);
  EXPECT_FALSE(ProcessEnded(id));
  ASSERT_EQ(::kill(static_cast<pid_t>(p->id), SIGKILL), 0);
  // kill returns before the target has died, so the state is polled.
  EXPECT_TRUE(
      rw::testing::WaitUntil([&] { return ProcessEnded(id); }));  // a zombie till waited for
  Wait(*p);
  EXPECT_TRUE(ProcessEnded(id)) << "reaped";
}

TEST_F(ProcessTest, PassesEachArgumentWhole) {
  std::string got = run("record", {"", "two words", "say \"hi\"", "back\\slash"}, "");
  // The arguments come before "cwd=" in the record, one bracketed line each, so the empty one
  // shows as "[]".
  EXPECT_EQ(got.substr(0, got.find("cwd=")), "[]\n[two words]\n[say \"hi\"]\n[back\\slash]\n");
  EXPECT_NE(got.find("stdout=/dev/null"), std::string::npos) << got;
}

TEST_F(ProcessTest, SetsTheWorkingFolderAndResolvesRelativePathsThere) {
  testing::WriteRecorder(dir_.root() / "work" / "local");
  // The file exists only under work, so the start succeeds only if "./local" is resolved against
  // the folder passed in.
  std::string got = run("./local", {}, (dir_.root() / "work").string());
  EXPECT_NE(got.find("cwd=" + (dir_.root() / "work").string() + "\n"), std::string::npos) << got;
}

TEST_F(ProcessTest, LeaksNoDescriptorAndNoBlockedSignal) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(fd, 0);
  dir_.SetEnv("FD", std::to_string(fd));
  // A signal mask survives fork and exec, so SIGTERM is blocked here to show that the child starts
  // with it cleared.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  std::string got = run("record", {}, "");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(fd);
  EXPECT_EQ(got.find("leaked"), std::string::npos) << got;
  // Were SIGTERM (15) still blocked, bit 14 would be set and the mask would end in 4000. An empty
  // record fails here too, though it passes the check above.
  EXPECT_NE(got.find("SigBlk:\t0000000000000000"), std::string::npos) << got;
}

TEST_F(ProcessTest, StartErrorsNameTheProgramAndTheReason) {
  struct Case {
    std::string program, dir, want;
  } cases[] = {
      {"no-such-program", "", "start \"no-such-program\": executable file not found in PATH"},
      {"record", (dir_.root() / "missing").string(),
       "start \"record\": working folder \"" + (dir_.root() / "missing").string() +
           "\": no such file or directory"},
      {(dir_.root() / "nothing-here").string(), "", "no such file or directory"},
      {"", "", "empty program name"},
  };
  for (const auto& c : cases) {
    auto p = StartProcess(c.program, {}, c.dir);
    ASSERT_FALSE(p.has_value()) << c.program;
    EXPECT_NE(p.error().message.find(c.want), std::string::npos) << p.error().message;
  }
}

TEST_F(ProcessTest, NeverSearchesTheCurrentFolder) {
  testing::WriteRecorder(dir_.root() / "work" / "onlyhere");
  const fs::path old = fs::current_path();
  fs::current_path(dir_.root() / "work");
  // Three entries: ".", an empty one, which by convention also means the current folder, and
  // /usr/bin.
  dir_.SetEnv("PATH", ".::/usr/bin");
  auto p = StartProcess("onlyhere", {}, "");
  // Restored before the assertion, which would leave the test early on failure.
  fs::current_path(old);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().message.find("not found in PATH"), std::string::npos) << p.error().message;
}

TEST_F(ProcessTest, OpenURLStartsTheDesktopOpenerWithTheURLAsItsOneArgument) {
  testing::WriteRecorder(dir_.root() / "bin" / "xdg-open");
  // The space, quotes and ampersand would split or alter the URL if a shell parsed it.
  const std::string url = "http://127.0.0.1:8787/?n=Ann Lee&x=\"1\"";
  ASSERT_TRUE(OpenURL(url).has_value());
  EXPECT_EQ(dir_.Args(), "[" + url + "]\n");
}

}  // namespace
}  // namespace rw::platform
