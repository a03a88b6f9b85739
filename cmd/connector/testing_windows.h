// Tests only, Windows: the built connector.exe as a child process of an end-to-end test, started
// with CreateProcessW, its standard error in a file (or none at all, as from the desktop), asked to
// stop the way "taskkill" asks a program without a console (WM_CLOSE to its window), and a wait for
// the programs that the connector itself started. Call from the test's own thread.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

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
#include "testing/wait.h"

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
// that makes a window.)
inline void AwaitChildren(const rw::testing::Process& parent, std::string_view exe) {
  for (const auto& child : parent.Children(exe)) {
    EXPECT_GE(child.Wait(std::chrono::seconds(30)), 0) << exe << " still runs";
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

  const rw::testing::Process& Proc() const { return proc_; }

  // The exit status, or -1 when it has not ended within the time limit.
  int Wait(int seconds = 30) { return proc_.Wait(std::chrono::seconds(seconds)); }

  std::string Stderr() const { return proc_.Stderr(); }

  // Waits until the server answers "/hello"; false when the process ended first.
  bool AwaitServing(std::uint16_t port) {
    bool serving = false;
    rw::testing::WaitUntil([&] {
      serving = rw::testing::Fetch(port, "OPTIONS", "/hello").status == 204;
      return serving || !proc_.Running();
    });
    return serving;
  }

  // Waits until the connector has made its hidden window; false when none came.
  bool AwaitWindow() {
    bool made = false;
    rw::testing::WaitUntil([&] { return (made = window() != nullptr) || !proc_.Running(); });
    return made;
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
