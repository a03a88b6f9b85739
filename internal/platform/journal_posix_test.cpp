/*
 * Puts real descriptors in the place of standard error and sets JOURNAL_STREAM and INVOCATION_ID
 * around each call of StderrKeptByServiceManager. The first test takes the device and inode of a
 * temporary file to build values that match it or just miss it; the second uses a pseudo-terminal,
 * which the unit rule must turn down. Both go through keptWith, which changes the environment and
 * descriptor 2 for the whole process, so no other thread may depend on either meanwhile.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/journal.h"
#include "testing/env.h"
#include "testing/files.h"

namespace rw::platform {
namespace {

// Standard error made fd while it lives, then put back.
class StderrAs {
 public:
  // The initializer duplicates the old descriptor 2 before dup2 replaces it; otherwise nothing
  // would be left to put back. fd stays open and the caller's to close.
  explicit StderrAs(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrAs() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close saved_ a second time.
  StderrAs(const StderrAs&) = delete;
  StderrAs& operator=(const StderrAs&) = delete;

 private:
  int saved_;
};

struct Stat {
  unsigned long long dev = 0, ino = 0;
};

// EXPECT rather than ASSERT, which cannot be used in a function that returns a value; a failed
// fstat is recorded and the test goes on.
Stat statOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

// What systemd puts in INVOCATION_ID: the unit's run, 128 bits in hexadecimal.
constexpr const char* kInvocation = "4b1d2e0f6a8c4e2f9d3b7a5c1e0f2d4b";

std::string streamOf(unsigned long long dev, unsigned long long ino) {
  return std::to_string(dev) + ":" + std::to_string(ino);
}

// Whether standard error, made fd, counts as kept by a service manager under the given
// JOURNAL_STREAM and INVOCATION_ID (nullopt: unset).
bool keptWith(int fd, const std::optional<std::string>& stream,
              const std::optional<std::string>& invocation) {
  testing::ScopedEnv env;
  env.Set("JOURNAL_STREAM", stream);
  env.Set("INVOCATION_ID", invocation);
  // The return value is computed before swapped is destroyed, so the call sees fd as descriptor 2,
  // while the caller's expectation runs with the old one back.
  const StderrAs swapped(fd);
  return StderrKeptByServiceManager();
}

TEST(StderrKeptByServiceManager, WhenTheJournalStreamIsStandardErrorOrAUnitRedirectsIt) {
  testing::TempDir dir("journal");
  const int file = ::open((dir.root() / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // Open together with the first file, in the same directory, so the two cannot share an inode.
  const int other = ::open((dir.root() / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_GE(other, 0);
  const Stat own = statOf(file), elsewhere = statOf(other);
  // With device 5 and inode 70, "5:70" matches, while "6:70", "5:71", "5:70x", ":70" and "570" do
  // not. A non-empty invocation suffices even beside a mismatch, since file is no terminal.
  struct Case {
    const char* name;
    std::optional<std::string> stream, invocation;
    bool kept;
  } cases[] = {
      {"the journal's stream is standard error", streamOf(own.dev, own.ino), std::nullopt, true},
      {"the journal's stream is another file", streamOf(elsewhere.dev, elsewhere.ino), std::nullopt,
       false},
      {"the same inode on another device", streamOf(own.dev + 1, own.ino), std::nullopt, false},
      {"another inode on the same device", streamOf(own.dev, own.ino + 1), std::nullopt, false},
      {"more after the inode", streamOf(own.dev, own.ino) + "x", std::nullopt, false},
      {"no device", ":" + std::to_string(own.ino), std::nullopt, false},
      {"no colon", std::to_string(own.dev) + std::to_string(own.ino), std::nullopt, false},
      {"nothing set", std::nullopt, std::nullopt, false},
      {"a unit's standard error, elsewhere than the journal", std::nullopt, kInvocation, true},
      {"a unit whose journal stream is another file", streamOf(elsewhere.dev, elsewhere.ino),
       kInvocation, true},
      {"an empty invocation", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keptWith(file, c.stream, c.invocation), c.kept) << c.name;
  }
  ::close(file);
  ::close(other);
}

// A unit's standard error that is a terminal (systemd's StandardError=tty) is shown to whoever
// sits at it, and kept by nobody.
TEST(StderrKeptByServiceManager, NotATerminalOfAUnit) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal here";
  }
  // Opens only after grantpt and unlockpt succeeded; O_NOCTTY keeps it from becoming the test's
  // controlling terminal.
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_TRUE(::isatty(terminal));
  // With no stream set, isatty alone decides against the invocation.
  EXPECT_FALSE(keptWith(terminal, std::nullopt, kInvocation));
  ::close(terminal);
  ::close(master);
}

}  // namespace
}  // namespace rw::platform
