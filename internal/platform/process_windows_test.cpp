// Windows tests of program starts: real child processes (the recorder of the tests, copied under
// the names each case needs) show the command line as CommandLineToArgvW splits it, the program
// that the lookup rules chose, the working folder, the standard streams and inherited handles; a
// batch file shows what cmd.exe handed it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/testing_windows.h"
#include "platform/util_windows.h"

namespace rw::platform {
namespace {

namespace fs = std::filesystem;
using testing::SetW;
using testing::Slurp;
using testing::U8;
using testing::W;

// Resolved while the current folder is still the one ctest started the test in.
const fs::path& recorderExe() {
  static const fs::path p = fs::absolute(fs::path(RINGWARD_RECORDER));
  return p;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The value of the line "key=..." in a record.
std::string field(const std::string& record, const std::string& key) {
  const auto at = record.find("\n" + key + "=");
  if (at == std::string::npos)
    return record.starts_with(key + "=") ? field("\n" + record, key) : "";
  const auto start = at + key.size() + 2;
  return record.substr(start, record.find('\n', start) - start);
}

// The recorded arguments, "[...]" lines only.
std::string argLines(const std::string& record) {
  std::string out;
  std::size_t pos = record.find('\n') + 1;  // past argv0
  while (pos < record.size() && record[pos] == '[') {
    // An argument may hold line breaks of its own: it ends at "]\n" followed by "[" or "self=".
    std::size_t end = pos;
    for (;;) {
      end = record.find("]\n", end + 1);
      if (end == std::string::npos) return out + record.substr(pos);
      if (record.compare(end + 2, 1, "[") == 0 || record.compare(end + 2, 5, "self=") == 0) break;
    }
    out += record.substr(pos, end + 2 - pos);
    pos = end + 2;
  }
  return out;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "bin");
    fs::copy_file(recorderExe(), root() / "bin" / "record.exe");
    SetW(env_, L"PATH", (root() / "bin").wstring() + L";" + systemFolder());
    SetW(env_, L"PATHEXT", std::nullopt);
    SetW(env_, L"RW_OUT", out().wstring());
  }
  void TearDown() override { ::SetCurrentDirectoryW(savedCwd_.c_str()); }

  static std::wstring systemFolder() {
    wchar_t buf[MAX_PATH + 1];
    return std::wstring(buf, ::GetSystemDirectoryW(buf, MAX_PATH + 1));
  }
  const fs::path& root() const { return dir_.root(); }
  fs::path out() const { return root() / "out.txt"; }

  // Starts program, waits for it to end and returns its record ("" when it recorded nothing).
  std::string run(const std::string& program, const std::vector<std::string>& args,
                  const std::string& dir = "") {
    fs::remove(out());
    auto p = StartProcess(program, args, dir);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
    if (!p) return "";
    Wait(*p);
    return fs::exists(out()) ? Slurp(out()) : "";
  }

  rw::testing::TempDir dir_{"process", rw::testing::TempDir::Name::kAccented};
  rw::testing::ScopedEnv env_;
  fs::path savedCwd_ = fs::current_path();
};

TEST_F(ProcessTest, EveryArgumentArrivesExactly) {
  const std::vector<std::string> args = {"",
                                         "two words",
                                         "say \"hi\"",
                                         "C:\\Program Files\\",
                                         "trailing\\\\",
                                         "a\\\"b",
                                         "\\\\server\\share",
                                         "tab\there",
                                         "O'Brien Jr",
                                         "x\" & calc & \"",
                                         "%PATH%",
                                         "{name}",
                                         "J\u00e9r\u00f4me \u65e5\u672c \U0001F600",
                                         " lead",
                                         "trail "};
  const std::string got = run("record", args, U8(root()));
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(argLines(got), want) << got;
  EXPECT_EQ(field(got, "argv0"), "record") << "the program text as written";
  EXPECT_EQ(lower(field(got, "cwd")), lower(U8(root()))) << got;
  EXPECT_EQ(field(got, "stdin"), "nul stdout=nul stderr=nul") << got;
}

TEST_F(ProcessTest, InheritsNoHandleButItsStandardStreams) {
  const fs::path file = root() / "inheritable.bin";
  testing::Put(file, std::string(4242, 'x'));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SetW(env_, L"RW_LEAK", std::to_wstring(reinterpret_cast<std::intptr_t>(h)));
  const std::string got = run("record", {});
  ::CloseHandle(h);
  ASSERT_NE(got, "");
  EXPECT_EQ(got.find("leaked"), std::string::npos) << got;
}

// Each case is laid out in a folder of its own: the recorder copied to the files listed, PATH
// made of the folders listed (the bare entries "." and "" kept as they are), the current folder
// set to "here". want is the path, below the case's folder, of the program that must run, or a
// piece of the start error.
TEST_F(ProcessTest, LookupRules) {
  struct Case {
    std::string name;
    std::vector<std::string> files, path;
    std::optional<std::wstring> pathext;
    std::string program, dir;
    std::string want;
    bool fails = false;
  } cases[] = {
      {"name in PATH", {"bin\\tool.exe"}, {"bin"}, {}, "tool", "", "bin\\tool.exe"},
      {"default PATHEXT order",
       {"bin\\tool.exe", "bin\\tool.com"},
       {"bin"},
       {},
       "tool",
       "",
       "bin\\tool.com"},
      {"PATHEXT order",
       {"bin\\tool.com", "bin\\tool.exe"},
       {"bin"},
       L".EXE;.COM",
       "tool",
       "",
       "bin\\tool.exe"},
      {"PATH order",
       {"bin\\tool.exe", "bin2\\tool.exe"},
       {"bin2", "bin"},
       {},
       "tool",
       "",
       "bin2\\tool.exe"},
      {"name with its extension", {"bin\\tool.exe"}, {"bin"}, {}, "TOOL.EXE", "", "bin\\tool.exe"},
      {"extension not in PATHEXT",
       {"bin\\tool.exe"},
       {"bin"},
       L".com",
       "tool",
       "",
       "executable file not found in PATH",
       true},
      {"relative and empty PATH entries",
       {"here\\tool.exe"},
       {".", "", "bin"},
       {},
       "tool",
       "",
       "in the current folder is not run",
       true},
      {"current folder holds another",
       {"bin\\tool.exe", "here\\tool.bat"},
       {"bin"},
       {},
       "tool",
       "",
       "the current folder holds",
       true},
      {"current folder is the PATH folder",
       {"here\\tool.exe"},
       {"here"},
       {},
       "tool",
       "",
       "here\\tool.exe"},
      {"folder part, working folder",
       {"work\\sub\\tool.exe"},
       {"bin"},
       {},
       "sub\\tool",
       "work",
       "work\\sub\\tool.exe"},
      {"folder part, current folder",
       {"here\\sub\\tool.exe"},
       {"bin"},
       {},
       ".\\sub\\tool.exe",
       "",
       "here\\sub\\tool.exe"},
      {"folder part is not searched",
       {"bin\\sub\\tool.exe"},
       {"bin"},
       {},
       "sub\\tool",
       "",
       "",
       true},
      {"absolute path, PATHEXT tried",
       {"bin2\\tool.exe"},
       {"bin"},
       {},
       "<case>\\bin2\\tool",
       "",
       "bin2\\tool.exe"},
      {"missing working folder",
       {"bin\\tool.exe"},
       {"bin"},
       {},
       "tool",
       "missing",
       "working folder",
       true},
      {"empty program", {}, {"bin"}, {}, "", "", "empty program name", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path base = root() / ("case" + std::to_string(++n));
    for (const char* d : {"bin", "bin2", "here", "work"}) fs::create_directories(base / d);
    for (const auto& f : c.files) {
      fs::create_directories((base / f).parent_path());
      fs::copy_file(recorderExe(), base / f);
    }
    std::wstring path;
    for (const auto& p : c.path) {
      path += (p == "." || p.empty() ? W(p) : (base / p).wstring()) + L";";
    }
    SetW(env_, L"PATH", path);
    SetW(env_, L"PATHEXT", c.pathext);
    ASSERT_TRUE(::SetCurrentDirectoryW((base / "here").c_str()));
    std::string program = c.program;
    if (program.starts_with("<case>")) program = U8(base) + program.substr(6);
    const std::string dir = c.dir.empty() ? "" : U8(base / c.dir);

    fs::remove(out());
    auto p = StartProcess(program, {}, dir);
    ::SetCurrentDirectoryW(savedCwd_.c_str());
    if (c.fails) {
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_TRUE(p.error().message.starts_with("start \"" + program + "\": ")) << c.name;
      EXPECT_NE(p.error().message.find(c.want), std::string::npos)
          << c.name << ": " << p.error().message;
      if (c.want.empty()) {
        EXPECT_EQ(p.error().code, std::errc::no_such_file_or_directory) << p.error().message;
        EXPECT_EQ(p.error().kind, "not_found") << c.name;
      }
      if (c.want == "working folder") {
        EXPECT_EQ(p.error().kind, "dir_not_found") << c.name;
      }
      ASSERT_FALSE(p.error().values.empty()) << c.name;
      EXPECT_EQ(p.error().values[0], (std::pair<std::string_view, std::string>{"program", program}))
          << c.name;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message;
    Wait(*p);
    const std::string got = rw::testing::AwaitText(out());
    EXPECT_EQ(lower(field(got, "self")), lower(U8(base / c.want))) << c.name;
  }
}

TEST(BatchCommandLineTest, QuotesEveryArgumentForCmd) {
  const std::vector<std::wstring> args = {
      L"plain", L"a b", L"", L"a&b", L"x\"y", L"50%", L"C:\\dir\\", L"^!(),;=", L"\u00e9t\u00e9"};
  auto got = win::BatchCommandLine(L"C:\\t\\s.bat", args);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(U8(*got),
            "cmd.exe /d /e:ON /v:OFF /c \"\"C:\\t\\s.bat\" plain \"a b\" \"\" \"a&b\" \"x\"\"y\" "
            "\"50%%cd:~,%\" \"C:\\dir\\\\\" \"^!(),;=\" \u00e9t\u00e9\"");

  struct Bad {
    std::wstring script, arg, want;
  } bad[] = {
      {L"C:\\s.bat", L"line\nbreak", L"line break"},
      {L"C:\\s.bat", L"carriage\rreturn", L"line break"},
      {L"C:\\s.bat", std::wstring(L"nul\0here", 8), L"NUL"},
      {L"C:\\s.bat", std::wstring(9000, L'a'), L"longer"},
      {L"C:\\\"s.bat", L"x", L"path"},
  };
  for (const auto& b : bad) {
    auto r = win::BatchCommandLine(b.script, std::vector<std::wstring>{b.arg});
    ASSERT_FALSE(r) << U8(b.arg.substr(0, 20));
    EXPECT_NE(r.error().message.find(U8(b.want)), std::string::npos) << r.error().message;
  }
}

TEST_F(ProcessTest, WaitGivesTheExitStatus) {
  for (const int status : {0, 3, 255}) {
    const std::vector<std::string> args = {"/c", "exit " + std::to_string(status)};
    auto p = StartProcess("cmd", args, "");
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(Wait(*p), (Exit{.code = status})) << status;
  }
}

// Windows hands a batch file's command line to cmd.exe, which would run whatever a caller name
// adds after "&"; here the batch file gets the name as one quoted argument and nothing else runs.
// (Wine's cmd.exe expands %name% again inside a batch file's parameters and drops carets inside
// quotes, which Windows does not do, so % and ^ are checked on the command line above only.)
TEST_F(ProcessTest, BatchFileGetsHostileArgumentsAndRunsNothingElse) {
  rw::testing::TempDir ascii("batch");  // cmd.exe writes its file in the ANSI code page
  const fs::path recorder = ascii.root() / "record.exe";
  fs::copy_file(recorderExe(), recorder);
  const fs::path bat = ascii.root() / "show args.bat";
  testing::Put(bat, "@echo off\r\n>\"%~dp0bat.txt\" echo [%1] [%2] [%3] [%4] [%5] [%6]\r\n");
  SetW(env_, L"PATH", ascii.root().wstring());
  // The folder's path has no space, so the command after "&" needs no quotes of its own.
  const std::string injected = "x\" & " + U8(recorder) + " injected & \"";
  const std::vector<std::string> args = {injected, "a&b|c>d", "O'Brien Jr", "", "(x)", "a,b;c=d"};

  auto p = StartProcess("show args", args, "");
  ASSERT_TRUE(p.has_value()) << p.error().message;
  Wait(*p);  // cmd.exe has ended: whatever it was going to run has run

  EXPECT_FALSE(fs::exists(out())) << "an injected command ran: " << Slurp(out());
  const std::string quotedInjection = "\"x\"\" & " + U8(recorder) + " injected & \"\"\"";
  EXPECT_EQ(Slurp(ascii.root() / "bat.txt"), "[" + quotedInjection +
                                                 "] [\"a&b|c>d\"] [\"O'Brien Jr\"] [\"\"] "
                                                 "[\"(x)\"] [\"a,b;c=d\"]\r\n");

  auto refused = StartProcess("show args", std::vector<std::string>{"two\r\nlines"}, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("line break"), std::string::npos)
      << refused.error().message;
}

}  // namespace
}  // namespace rw::platform
