// Windows tests of the files, sinks, clock and random source, on paths with non-ASCII names given
// both as UTF-8 texts (as the program passes them) and as wide paths.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/testing_windows.h"

namespace rw::platform {
namespace {

namespace fs = std::filesystem;
using testing::SetW;
using testing::Slurp;
using testing::U8;

// Gives each test a folder of its own and the helpers to compare names as UTF-8. Tests pass paths
// through utf8() where they want the form the program uses, and as fs::path where the wide form
// should work too.
class FilesTest : public ::testing::Test {
 protected:
  // The names in dir, to show that no temporary file was left behind.
  std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(U8(e.path().filename()));
    return out;
  }
  // A path as the program has it: a UTF-8 text.
  std::string utf8(const fs::path& p) { return U8(p); }

  rw::testing::TempDir dir_{"files", rw::testing::TempDir::Name::kAccented};
  // A reference into dir_, which must therefore be declared first.
  const fs::path& root_ = dir_.root();
};

TEST(UserConfigDirTest, IsAppDataOrAnError) {
  struct Case {
    std::optional<std::wstring> appdata;
    std::string want;  // the folder, or the error's message
  } cases[] = {
      {L"C:\\Users\\J\u00e9r\u00f4me\\AppData\\Roaming",
       "C:\\Users\\J\u00e9r\u00f4me\\AppData\\Roaming"},
      {L"D:\\\u65e5\u672c", "D:\\\u65e5\u672c"},
      {L"", "%AppData% is not defined"},
      {std::nullopt, "%AppData% is not defined"},
  };
  rw::testing::ScopedEnv env;
  for (const auto& c : cases) {
    SetW(env, L"APPDATA", c.appdata);
    Result<std::string> got = UserConfigDir();
    EXPECT_EQ(got ? *got : got.error().message, c.want) << U8(c.appdata.value_or(L"(unset)"));
  }
}

TEST_F(FilesTest, MakeDirsCreatesEveryMissingFolder) {
  // None of the three levels exists: MakeDirs calls itself for the parent until it meets root_,
  // then creates them from the top down.
  const fs::path deep = root_ / L"donn\u00e9es" / L"\u65e5\u672c" / "c";
  ASSERT_TRUE(MakeDirs(utf8(deep)));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(MakeDirs(deep)) << "an existing folder is fine";
  // The trailing backslash leaves an empty last component, which must neither fail nor keep d from
  // being made.
  ASSERT_TRUE(MakeDirs(utf8(root_ / L"donn\u00e9es" / "d") + "\\"));
  EXPECT_TRUE(fs::is_directory(root_ / L"donn\u00e9es" / "d"));
}

TEST_F(FilesTest, MakeDirsFailsWhereAFileStands) {
  testing::Put(root_ / "file", "x");
  // For file/sub the lookup finds nothing, so MakeDirs turns to the parent and fails there; that
  // is why both messages name the file itself.
  for (const fs::path& p : {root_ / "file", root_ / "file" / "sub"}) {
    Result<> got = MakeDirs(p);
    ASSERT_FALSE(got) << U8(p);
    EXPECT_TRUE(got.error().message.starts_with("mkdir " + utf8(root_ / "file")))
        << got.error().message;
  }
  EXPECT_EQ(Slurp(root_ / "file"), "x");
}

TEST_F(FilesTest, ReadFileReadsEveryByteThroughAUTF8Path) {
  // Longer than ReadFile's 64 KiB buffer: three full reads give 196,608 bytes, a fourth the
  // remaining 3,392, and a fifth returns 0 and ends the loop.
  std::string data(200'000, 'a');
  data[10] = '\0';
  // Reading in text mode would turn this pair into a single newline.
  data[11] = '\r';
  data[12] = '\n';
  data.back() = '\xFF';
  const fs::path p = root_ / L"config-\u00fc-\u65e5.json";
  testing::Put(p, data);
  // The same file, given once as UTF-8 text and once as the wide path.
  for (const fs::path& given : {fs::path(utf8(p)), p}) {
    Result<std::string> got = ReadFile(given);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, data);
  }
  testing::Put(root_ / "empty", "");
  EXPECT_EQ(ReadFile(root_ / "empty").value_or("?"), "");
}

TEST_F(FilesTest, ReadFileReportsTheCauseAndThePath) {
  struct Case {
    fs::path path;
    std::errc code;
  } cases[] = {
      {root_ / L"missing-\u00e9", std::errc::no_such_file_or_directory},
      {root_ / "gone" / "f", std::errc::no_such_file_or_directory},
      {root_, std::errc::is_a_directory},
  };
  // Unlike on POSIX, the folder already fails at the open: Windows answers "access denied", and
  // failOpen looks at the attributes to report a folder instead. So all three messages begin with
  // "open".
  for (const auto& c : cases) {
    Result<std::string> got = ReadFile(utf8(c.path));
    ASSERT_FALSE(got) << U8(c.path);
    EXPECT_EQ(got.error().code, c.code) << got.error().message;
    EXPECT_TRUE(got.error().message.starts_with("open " + utf8(c.path) + ": "))
        << got.error().message;
  }
}

TEST_F(FilesTest, WriteFileAtomicCreatesAndReplacesLeavingNoTemporaryFile) {
  const fs::path p = root_ / L"r\u00e9glages.json";
  ASSERT_TRUE(WriteFileAtomic(utf8(p), "first"));
  EXPECT_EQ(Slurp(p), "first");
  // Longer than the text that replaces it, so a leftover tail would show.
  testing::Put(p, std::string(10'000, 'o'));
  ASSERT_TRUE(WriteFileAtomic(utf8(p), "new"));
  EXPECT_EQ(Slurp(p), "new");
  EXPECT_EQ(names(root_), std::set<std::string>{U8(p.filename())});

  // writableTarget accepts a path that is not found, so this error comes from creating the
  // temporary file. Writing does not create missing folders.
  Result<> noFolder = WriteFileAtomic(root_ / "no" / "config.json", "x");
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().code, std::errc::no_such_file_or_directory)
      << noFolder.error().message;
}

TEST_F(FilesTest, WhatCannotBeOpenedForWritingIsRefusedAndLeftAsItIs) {
  const fs::path readOnly = root_ / "read-only.json";
  const fs::path locked = root_ / "locked.json";
  const fs::path folder = root_ / "folder.json";
  testing::Put(readOnly, "old read-only");
  testing::Put(locked, "old locked");
  fs::create_directories(folder);
  // The attribute makes the open for writing fail, and WriteFileAtomic gives up before it creates
  // a temporary file.
  ASSERT_TRUE(::SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  // Another program has the file open and lets others read it, not write it.
  HANDLE holder = ::CreateFileW(locked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  struct Case {
    fs::path path;
    std::errc code;
  } cases[] = {
      {readOnly, std::errc::permission_denied},
      {locked, std::errc::permission_denied},
      {folder, std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    Result<> got = WriteFileAtomic(utf8(c.path), "new");
    ASSERT_FALSE(got) << U8(c.path);
    EXPECT_EQ(got.error().code, c.code) << got.error().message;
    EXPECT_TRUE(got.error().message.starts_with("open " + utf8(c.path) + ": "))
        << got.error().message;
    // Both functions go through writableTarget, so the check made beforehand must give the very
    // message the write would.
    Result<> checked = CheckWritable(utf8(c.path));
    ASSERT_FALSE(checked) << U8(c.path);
    EXPECT_EQ(checked.error().message, got.error().message);
  }
  // A file that does not exist yet counts as writable, even when its folder is missing too; only
  // the write itself finds that out.
  EXPECT_TRUE(CheckWritable(root_ / "missing.json"));
  EXPECT_TRUE(CheckWritable(root_ / "no" / "folder.json"));
  ::CloseHandle(holder);
  ::SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
  // The handle is closed and the attribute cleared by now, so neither stands in the way of
  // deleting the folder afterwards.
  EXPECT_EQ(Slurp(readOnly), "old read-only");
  EXPECT_EQ(Slurp(locked), "old locked");
  EXPECT_EQ(names(root_), (std::set<std::string>{"folder.json", "locked.json", "read-only.json"}));
}

// A reader that does not share deletion (as the C library opens files) keeps the file from being
// replaced: the write fails after its retries, and the old file and no temporary file remain.
TEST_F(FilesTest, WriteFileAtomicFailsWholeWhileTheFileCannotBeReplaced) {
  const fs::path p = root_ / "config.json";
  testing::Put(p, "old");
  // Sharing writes lets the check in writableTarget succeed, while the missing FILE_SHARE_DELETE
  // blocks the replacement. The failure thus falls on the rename, the last step.
  HANDLE reader = ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CheckWritable(p)) << "it can be opened for writing";
  // Takes about two seconds: ten waits of 1 ms and 190 of 10 ms between the 201 attempts, before
  // the temporary file is deleted and the error returned.
  Result<> got = WriteFileAtomic(p, "new");
  ::CloseHandle(reader);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("rename " + utf8(p) + ": ")) << got.error().message;
  EXPECT_EQ(Slurp(p), "old");
  EXPECT_EQ(names(root_), std::set<std::string>{"config.json"});
  EXPECT_TRUE(WriteFileAtomic(p, "new")) << "once the reader has let go";
  EXPECT_EQ(Slurp(p), "new");
}

TEST_F(FilesTest, OpenAppendCreatesAppendsAndReportsErrors) {
  const fs::path p = root_ / L"connector-\u00e9.log";
  // The size expected at the next open: 0 for the new file, then 4 after "one\n".
  std::uint64_t size = 0;
  for (std::string line : {"one\n", "two\n"}) {
    // Opened anew on each pass, so the second line has to be appended to a file that already
    // exists.
    auto file = OpenAppend(utf8(p));
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->size, size);
    EXPECT_TRUE(file->sink->Write(line));
    size += line.size();
  }
  EXPECT_EQ(Slurp(p), "one\ntwo\n");
  // The log's rotation: the file renamed over the one kept before, then begun anew.
  const fs::path kept = root_ / L"connector-\u00e9.log.1";
  // The target of the rename exists, so RenameOver has to replace it and "older" must be gone.
  testing::Put(kept, "older\n");
  ASSERT_TRUE(RenameOver(utf8(p), utf8(kept)));
  EXPECT_EQ(Slurp(kept), "one\ntwo\n");
  auto again = OpenAppend(utf8(p));
  ASSERT_TRUE(again);
  // The old file moved away under its new name, so this open creates an empty one.
  EXPECT_EQ(again->size, 0u);

  auto missing = OpenAppend(root_ / "no" / "such" / "connector.log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  auto folder = OpenAppend(root_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory) << folder.error().message;
}

// A windowless program started from the desktop has no standard error: every write fails, and
// nothing else happens. Started with a file as standard error, the lines land in it.
TEST_F(FilesTest, StderrSinkWritesToTheStandardErrorItWasStartedWith) {
  // The standard error handle is shared by the whole process. Results are kept in variables and
  // checked only after it is restored, so that a failing check can still print.
  HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, nullptr);
  // Each write asks for the sink after the handle was changed, so it meets the new one.
  const bool wroteToNone = StderrSink()->Write("lost\n");
  ::SetStdHandle(STD_ERROR_HANDLE, INVALID_HANDLE_VALUE);
  const bool wroteToInvalid = StderrSink()->Write("lost\n");

  const fs::path file = root_ / "stderr.txt";
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ::SetStdHandle(STD_ERROR_HANDLE, h);
  const bool wroteToFile = StderrSink()->Write("kept \u00e9\n");
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  ::CloseHandle(h);

  EXPECT_FALSE(wroteToNone);
  EXPECT_FALSE(wroteToInvalid);
  EXPECT_TRUE(wroteToFile);
  // The bytes arrive unchanged: the accented letter stays UTF-8 and the newline gains no carriage
  // return.
  EXPECT_EQ(Slurp(file), "kept \u00e9\n");
}

// Whatever the machine's time zone: the local time less its offset is the UTC second of t.
TEST(ToLocalTimeTest, LocalTimeLessItsOffsetIsTheInstant) {
  using namespace std::chrono;
  // A summer and a winter date catch an offset that ignores daylight saving. The instant 1 ms
  // before 1970 catches rounding toward zero: its second is -1 and its millisecond 999.
  const system_clock::time_point cases[] = {
      sys_days{2026y / 7 / 7} + 8h + 50min + 46s + 123ms,
      sys_days{2026y / 1 / 15} + 23h + 59min + 59s + 999ms,
      sys_days{1970y / 1 / 1} - 1ms,
      system_clock::time_point{},
  };
  for (const auto t : cases) {
    const LocalTime lt = ToLocalTime(t);
    // Local fields are read as if they were UTC, then the offset is taken off: with an offset of
    // 7200, 10:50:46 becomes 08:50:46.
    const auto local = sys_days{year{lt.year} / lt.month / lt.day} + hours{lt.hour} +
                       minutes{lt.minute} + seconds{lt.second};
    EXPECT_EQ(local - seconds{lt.offset_seconds}, floor<seconds>(t))
        << t.time_since_epoch().count();
    EXPECT_EQ(lt.millisecond, (floor<milliseconds>(t) - floor<seconds>(t)).count());
  }
}

TEST(RandomBytesTest, FillsTheBufferWithFreshBytes) {
  unsigned char a[48] = {}, b[48] = {};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  // Two fills of 48 random bytes practically never agree. The strings are built from iterators so
  // that zero bytes inside do not shorten the comparison.
  EXPECT_NE(std::string(std::begin(a), std::end(a)), std::string(std::begin(b), std::end(b)));
  // Rules out a call that reports success and leaves the buffer zeroed.
  EXPECT_NE(std::string(std::begin(a), std::end(a)), std::string(48, '\0'));
}

}  // namespace
}  // namespace rw::platform
