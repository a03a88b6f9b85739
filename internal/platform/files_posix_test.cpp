/*
 * Runs the platform's file and folder functions against the real POSIX file system and
 * environment, comparing results, error codes, error texts, permission bits and the names left in
 * a folder. The folder tests share a fixture that gives each a root of its own and clears the
 * umask around it. The two environment tests walk tables of variables and need no folder. Tests
 * that make a write fail change limits and signal handling, which belong to the whole process, so
 * one restores them before it asserts and the other confines them to a forked child.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/testing_posix.h"
#include "testing/env.h"
#include "testing/files.h"

namespace rw::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards; umask 0 so that modes show what the code asked for.
class FilesTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the former value is kept for TearDown. Under a
  // umask of 077, a folder requested with 0777 would come out as 0700 and pass the mode checks by
  // luck.
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }

  static void put(const fs::path& p, const std::string& data) {
    // The temporary stream closes at the end of this statement, so the data is in the file before
    // the caller goes on.
    std::ofstream(p, std::ios::binary) << data;
  }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    // lstat does not follow links, so a link in place of a file shows as a link. A failure leaves
    // st zeroed, and the 0 returned matches no expected mode.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }
  // The names in dir, to show that no temporary file was left behind.
  static std::set<std::string> names(const fs::path& dir) {
    // Directory order is unspecified; a set makes the comparison independent of it.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  rw::testing::TempDir dir_{std::string("files-") +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  // Initialized from dir_, so it must stay declared after it.
  const fs::path root_ = dir_.root();
  mode_t old_umask_ = 022;
};

TEST(UserConfigDirTest, FollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // the folder, or the error's message
  };
  // An empty variable counts as unset, and a trailing slash in HOME does not double up. A relative
  // XDG_CONFIG_HOME is an error even though HOME could serve.
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf"},
      {"", "/home/u", "/home/u/.config"},
      {std::nullopt, "/home/u/", "/home/u/.config"},
      {"rel/conf", "/home/u", "path in $XDG_CONFIG_HOME is relative"},
      {std::nullopt, std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"", "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  rw::testing::ScopedEnv env;
  for (const Case& c : cases) {
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    Result<std::string> got = UserConfigDir();
    EXPECT_EQ(got ? *got : got.error().message, c.want)
        << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(MachineConfigDirsTest, FollowXDGConfigDirsInOrder) {
  struct Case {
    std::optional<std::string> dirs;
    std::vector<std::string> want;
  };
  // Unset and empty both give the default folder, but a list with only unusable entries gives no
  // folder at all. "rel::/c/./d:" splits into "rel", "", "/c/./d" and ""; only the third survives,
  // normalized to /c/d.
  const Case cases[] = {
      {std::nullopt, {"/etc/xdg/app"}},
      {"", {"/etc/xdg/app"}},
      {"/a:/b/", {"/a/app", "/b/app"}},
      // Relative and empty entries name nothing.
      {"rel::/c/./d:", {"/c/d/app"}},
      {"rel", {}},
  };
  rw::testing::ScopedEnv env;
  for (const Case& c : cases) {
    env.Set("XDG_CONFIG_DIRS", c.dirs);
    EXPECT_EQ(MachineConfigDirs("app", "Windows"), c.want) << c.dirs.value_or("(unset)");
  }
}

// The folders hold the user's secret and callers' numbers: the user's alone.
TEST_F(FilesTest, MakeDirsCreatesEveryMissingFolderWithMode0700) {
  fs::path deep = root_ / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep));
  for (const fs::path& p : {root_ / "a", root_ / "a" / "b", deep}) {
    EXPECT_EQ(modeOf(p), S_IFDIR | 0700) << p;
  }
  // The mode is widened by hand, then a folder is made below it: MakeDirs must not set 0700 on
  // folders it merely passes through.
  fs::permissions(root_ / "a", fs::perms(0755));
  EXPECT_TRUE(MakeDirs(root_ / "a" / "e"));
  EXPECT_EQ(modeOf(root_ / "a"), S_IFDIR | 0755) << "a folder that exists keeps its mode";
  EXPECT_TRUE(MakeDirs(deep)) << "an existing folder is fine";
  // The empty last part makes the path end in a slash; d must still be created.
  EXPECT_TRUE(MakeDirs(root_ / "a" / "b" / "d" / ""));
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "d"));
}

TEST_F(FilesTest, MakeDirsFailsWhereAFileStands) {
  put(root_ / "file", "x");
  // Both paths must yield the same text: for file/sub the error names the parent that is in the
  // way, not the path given.
  for (const fs::path& p : {root_ / "file", root_ / "file" / "sub"}) {
    Result<> got = MakeDirs(p);
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error().code, std::errc::not_a_directory) << p;
    EXPECT_EQ(got.error().message, "mkdir " + (root_ / "file").string() + ": not a directory");
  }
  EXPECT_EQ(testing::Slurp(root_ / "file"), "x");
}

TEST_F(FilesTest, ReadFileReadsEveryByte) {
  std::string data(200'000, 'a');
  // The NUL would end a C string early, and a final 0xFF held in a signed char equals EOF, so
  // either could cut the data short in a careless reader.
  data[10] = '\0';
  data.back() = '\xFF';
  put(root_ / "f", data);
  Result<std::string> got = ReadFile(root_ / "f");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, data);

  put(root_ / "empty", "");
  // The "?" stands for failure, which keeps an error apart from an empty file read successfully.
  EXPECT_EQ(ReadFile(root_ / "empty").value_or("?"), "");
}

TEST_F(FilesTest, ReadFileReportsTheCauseAndThePath) {
  put(root_ / "file", "x");
  struct Case {
    fs::path path;
    std::errc code;
    std::string message;
  };
  // The operation in the text tells where it failed: a folder can be opened for reading on POSIX
  // and refuses only the read itself.
  const Case cases[] = {
      {root_ / "missing", std::errc::no_such_file_or_directory,
       "open " + (root_ / "missing").string() + ": no such file or directory"},
      {root_ / "gone" / "f", std::errc::no_such_file_or_directory,
       "open " + (root_ / "gone" / "f").string() + ": no such file or directory"},
      {root_ / "file" / "f", std::errc::not_a_directory,
       "open " + (root_ / "file" / "f").string() + ": not a directory"},
      {root_, std::errc::is_a_directory, "read " + root_.string() + ": is a directory"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ReadFile(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().code, c.code) << c.path;
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST_F(FilesTest, ReadFileRefusesAnythingButARegularFileWithinTheLimit) {
  // Each of these would block or never end if it were read.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ / "zero");
  // Opening a FIFO for reading normally waits for a writer, so a reader that blocks there would
  // hang this test rather than fail it. The links show that the file reached is judged, not the
  // link.
  fs::create_symlink(root_ / "fifo", root_ / "to-fifo");
  for (const char* name : {"fifo", "zero", "to-fifo"}) {
    Result<std::string> got = ReadFile(root_ / name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message, "read " + (root_ / name).string() + ": not a regular file");
  }

  put(root_ / "ten", "0123456789");
  fs::create_symlink(root_ / "ten", root_ / "to-ten");
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
  EXPECT_EQ(ReadFile(root_ / "to-ten", 10).value_or("?"), "0123456789");
  Result<std::string> got = ReadFile(root_ / "ten", 9);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, std::errc::file_too_large);
  EXPECT_EQ(got.error().message, "read " + (root_ / "ten").string() + ": larger than 9 bytes");
}

TEST_F(FilesTest, WriteFileAtomicCreatesAPrivateFile) {
  fs::path p = root_ / "config.json";
  ASSERT_TRUE(WriteFileAtomic(p, "hello"));
  EXPECT_EQ(testing::Slurp(p), "hello");
  EXPECT_EQ(modeOf(p), S_IFREG | 0600);
  EXPECT_EQ(names(root_), std::set<std::string>{"config.json"});
}

// A file readable by others (made by hand, or by an earlier version) is private once replaced.
TEST_F(FilesTest, WriteFileAtomicReplacesWithAPrivateFile) {
  fs::path p = root_ / "config.json";
  // The old content is far longer than the new, so any tail of it left behind would show.
  put(p, std::string(10'000, 'o'));
  fs::permissions(p, fs::perms(0644));
  ASSERT_TRUE(WriteFileAtomic(p, "new"));
  EXPECT_EQ(testing::Slurp(p), "new");
  EXPECT_EQ(modeOf(p), S_IFREG | 0600);
  EXPECT_EQ(names(root_), std::set<std::string>{"config.json"});
}

TEST_F(FilesTest, WriteFileAtomicWritesThroughALink) {
  fs::create_directories(root_ / "real");
  put(root_ / "real" / "config.json", "old");
  fs::create_symlink(root_ / "real" / "config.json", root_ / "link.json");
  ASSERT_TRUE(WriteFileAtomic(root_ / "link.json", "new"));
  // Renaming over the link's own path would turn it into a regular file and leave the real one
  // old.
  EXPECT_TRUE(fs::is_symlink(root_ / "link.json"));
  EXPECT_EQ(testing::Slurp(root_ / "real" / "config.json"), "new");
  EXPECT_EQ(names(root_ / "real"), std::set<std::string>{"config.json"});
}

TEST_F(FilesTest, WriteFileAtomicLeavesWhatItCannotOpenForWriting) {
  // Root ignores permission bits, so the paths that refuse writing are a folder and a FIFO with no
  // reader; renaming over either would succeed, so only the check before writing keeps them.
  fs::create_directories(root_ / "dir.json");
  ASSERT_EQ(::mkfifo((root_ / "fifo.json").c_str(), 0644), 0);
  struct Case {
    fs::path path;
    std::errc code;
  };
  // A non-blocking open of a FIFO for writing fails with ENXIO when nobody reads it, which is the
  // second code here; a blocking open would wait forever.
  const Case cases[] = {
      {root_ / "dir.json", std::errc::is_a_directory},
      {root_ / "fifo.json", std::errc::no_such_device_or_address},
  };
  for (const Case& c : cases) {
    Result<> got = WriteFileAtomic(c.path, "data");
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().code, c.code) << c.path;
    EXPECT_TRUE(got.error().message.starts_with("open " + c.path.string() + ": "))
        << got.error().message;
  }
  EXPECT_TRUE(fs::is_directory(root_ / "dir.json"));
  EXPECT_TRUE(fs::is_fifo(root_ / "fifo.json"));
  EXPECT_EQ(names(root_), (std::set<std::string>{"dir.json", "fifo.json"}));
}

TEST_F(FilesTest, WriteFileAtomicKeepsTheOldFileWhenAWriteFails) {
  fs::path p = root_ / "config.json";
  put(p, "old text");
  // A file size limit makes the write fail part way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard limit
  // again.
  small.rlim_cur = 4096;
  // By default SIGXFSZ kills the process; ignored, it lets the write return EFBIG instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<> got = WriteFileAtomic(p, std::string(1 << 20, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  // Assertions wait until limit and handler are restored, since a failed ASSERT returns at once
  // and would leave both changed for later tests.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, std::errc::file_too_large);
  // The text names the file the caller asked for, not the temporary one.
  EXPECT_EQ(got.error().message, "write " + p.string() + ": file too large");
  EXPECT_EQ(testing::Slurp(p), "old text");
  EXPECT_EQ(names(root_), std::set<std::string>{"config.json"});
}

TEST_F(FilesTest, WriteFileAtomicKeepsTheOldFileWhenTheProcessDies) {
  fs::path p = root_ / "config.json";
  put(p, "old text");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by a signal or by _exit, so it never returns into the test runner or runs the
  // parent's exit handlers.
  if (child == 0) {
    // Killed by SIGXFSZ in the middle of the write.
    struct rlimit small {
      // Soft and hard limit alike: the child has no need to restore them.
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::signal(SIGXFSZ, SIG_DFL);
    (void)WriteFileAtomic(p, std::string(1 << 20, 'n'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A normal exit would mean that the write was never interrupted and the check below proves
  // nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  // The folder's names are not compared here, as a killed process has no chance to remove its
  // temporary file.
  EXPECT_EQ(testing::Slurp(p), "old text");
}

}  // namespace
}  // namespace rw::platform
