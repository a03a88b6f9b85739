// Tests only, Windows: the built connector.exe as a child process of an end-to-end test, started
// with CreateProcessW, its standard error in a file (or none at all, as from the desktop), asked to
// stop the way "taskkill" asks a program without a console (WM_CLOSE to its window), and a wait for
// the programs that the connector itself started. Call from the test's own thread.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
// tlhelp32.h needs the types of windows.h first.
#include <tlhelp32.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/testing_windows.h"
#include "testing/http.h"
#include "testing/process.h"

namespace rw::cmd::testing {

using platform::testing::SetW;
using platform::testing::Slurp;
using platform::testing::U8;
using platform::testing::W;

// Resolved while the current folder is still the one ctest started the test in.
inline const std::filesystem::path& ConnectorExe() {
  static const std::filesystem::path p = std::filesystem::absolute(RINGWARD_CONNECTOR);
  return p;
}
inline const std::filesystem::path& RecorderExe() {
  static const std::filesystem::path p = std::filesystem::absolute(RINGWARD_RECORDER);
  return p;
}

using rw::testing::FreePort;

// Waits, at most 30 seconds each, for every running process named exe that parent started. (Other
// children are left out: Wine starts its desktop process, explorer.exe, from the first program
// that makes a window. A process whose parent id matches but that began before the parent was
// started by an earlier holder of that id.)
inline void AwaitChildrenOf(HANDLE parent, std::wstring_view exe) {
  auto created = [](HANDLE h) {
    FILETIME creation{}, exit{}, kernel{}, user{};
    ::GetProcessTimes(h, &creation, &exit, &kernel, &user);
    return (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
  };
  const DWORD parentId = ::GetProcessId(parent);
  const std::uint64_t parentCreated = created(parent);
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  std::vector<std::pair<HANDLE, std::string>> children;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (e.th32ParentProcessID != parentId ||
        ::lstrcmpiW(e.szExeFile, std::wstring(exe).c_str()) != 0) {
      continue;
    }
    HANDLE h =
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
    if (h && created(h) >= parentCreated) {
      children.emplace_back(h, U8(std::wstring(e.szExeFile)));
    } else if (h) {
      ::CloseHandle(h);
    }
  }
  ::CloseHandle(snap);
  for (const auto& [h, name] : children) {
    EXPECT_EQ(::WaitForSingleObject(h, 30000), WAIT_OBJECT_0) << name << " still runs";
    ::CloseHandle(h);
  }
}

// connector.exe with args, inheriting the test's environment; ended on destruction when it still
// runs.
class Child {
 public:
  // stderrFile empty: started with no standard error at all.
  Child(const std::vector<std::string>& args, const std::filesystem::path& stderrFile) {
    std::vector<std::string> argv{U8(ConnectorExe())};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = rw::testing::Process::Start(argv, {.stderrFile = stderrFile});
  }

  HANDLE Process() const { return proc_.Handle(); }

  // The exit status, or -1 when it has not ended within the time limit.
  int Wait(int seconds = 30) { return proc_.Wait(std::chrono::seconds(seconds)); }

  std::string Stderr() const { return proc_.Stderr(); }

  // Waits until the server answers "/hello".
  bool AwaitServing(std::uint16_t port) {
    for (int i = 0; i < 1500; ++i) {
      try {
        if (rw::testing::Fetch(port, "OPTIONS", "/hello").status == 204) return true;
      } catch (const std::exception&) {
      }
      if (Wait(0) >= 0) return false;
      ::Sleep(20);
    }
    return false;
  }

  // Waits until the connector has made its hidden window; false when none came.
  bool AwaitWindow() {
    for (int i = 0; i < 1500; ++i) {
      if (window()) return true;
      if (Wait(0) >= 0) return false;
      ::Sleep(20);
    }
    return false;
  }

  // Posts WM_CLOSE to the connector's hidden window, once it has one.
  bool Close() { return AwaitWindow() && ::PostMessageW(window(), WM_CLOSE, 0, 0); }

 private:
  HWND window() const {
    struct Find {
      DWORD pid;
      HWND found = nullptr;
    } find{static_cast<DWORD>(proc_.Id())};
    ::EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* f = reinterpret_cast<Find*>(p);
          DWORD pid = 0;
          ::GetWindowThreadProcessId(w, &pid);
          if (pid != f->pid) return TRUE;
          // Wine gives a process other top-level windows too (the input method's, for one).
          wchar_t cls[64] = {};
          ::GetClassNameW(w, cls, 64);
          if (std::wstring_view(cls) != L"RingwardStopNotifications") return TRUE;
          f->found = w;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&find));
    return find.found;
  }

  rw::testing::Process proc_;
};

}  // namespace rw::cmd::testing
