#include <gtest/gtest.h>
#include <windows.h>

#include "testing/connector.h"
#include "testing/wait.h"

namespace rw::testing {
namespace {

// The class of the hidden window through which a connector hears stop requests and the end of
// the session.
constexpr std::wstring_view kStopClass = L"RingwardStopNotifications";

// The windows of process pid: its hidden stop windows, and whether any of them is visible. (Wine
// gives a process other top-level windows too: the input method's, for one.)
struct Windows {
  std::vector<HWND> stop;
  bool visible = false;
};

Windows windowsOf(int pid) {
  struct Find {
    DWORD pid;
    Windows found;
  } find{static_cast<DWORD>(pid), {}};
  ::EnumWindows(
      [](HWND w, LPARAM arg) -> BOOL {
        auto* f = reinterpret_cast<Find*>(arg);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        if (owner != f->pid) return TRUE;
        wchar_t cls[64] = {};
        if (::GetClassNameW(w, cls, 64) && std::wstring_view(cls) == kStopClass) {
          f->found.stop.push_back(w);
        }
        if (::IsWindowVisible(w)) f->found.visible = true;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&find));
  return find.found;
}

void posixOnly(const char* what) {
  ADD_FAILURE() << "Connector::" << what << " asks POSIX about the process";
}

}  // namespace

bool Connector::AwaitStoppable() const {
  bool made = false;
  WaitUntil([&] { return (made = !windowsOf(Id()).stop.empty()) || !Running(); });
  return made;
}

bool Connector::RequestStop() const {
  if (!AwaitStoppable()) return false;
  bool posted = false;
  for (HWND w : windowsOf(Id()).stop) posted = ::PostMessageW(w, WM_CLOSE, 0, 0) || posted;
  return posted;
}

bool Connector::HasVisibleWindow() const {
  return windowsOf(Id()).visible;
}

void Connector::Signal(int) const {
  posixOnly("Signal");
}

bool Connector::AwaitListening(std::uint16_t) const {
  posixOnly("AwaitListening");
  return false;
}

bool Connector::Listening(std::uint16_t) const {
  posixOnly("Listening");
  return false;
}

int Connector::Threads() const {
  posixOnly("Threads");
  return -1;
}

int Connector::OpenFiles() const {
  posixOnly("OpenFiles");
  return -1;
}

long Connector::CPUTicks() const {
  posixOnly("CPUTicks");
  return -1;
}

long Connector::ResidentKiB() const {
  posixOnly("ResidentKiB");
  return -1;
}

long Connector::PeakResidentKiB() const {
  posixOnly("PeakResidentKiB");
  return -1;
}

bool Connector::Holds(std::string_view) const {
  posixOnly("Holds");
  return false;
}

std::optional<std::vector<std::string>> Connector::ThreadsDueWithin(
    std::chrono::milliseconds) const {
  posixOnly("ThreadsDueWithin");
  return std::nullopt;
}

}  // namespace rw::testing
