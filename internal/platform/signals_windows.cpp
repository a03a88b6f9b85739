// Stop notifications on Windows. With a console: Ctrl+C, Ctrl+Break, the console's closing, log-off
// and shut-down through a console control handler. Without one (the windowless build started from
// the desktop), log-off and shut-down come only as WM_QUERYENDSESSION and WM_ENDSESSION to
// top-level windows, so a hidden top-level window (a message-only window never gets them) runs on
// a thread of its own; it also takes WM_CLOSE, which is how "taskkill" asks a program without a
// console to end. A service's stop request (service_windows.cpp) comes through RequestStop. Each of
// them wakes WaitForStop on the main thread.
#include <windows.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "platform/signals.h"

namespace rw::platform {
namespace {

// Set once by the first notification; never reset.
HANDLE stopEvent() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// Cleared for the machine's router, which outlives every user's session.
std::atomic<bool> stopAtLogOff{true};

// After a log-off, shut-down or console close the system ends the process as soon as the handler
// returns; holding it back a while lets the main thread log "shutting down" and end the process
// with status 0 first.
constexpr DWORD kGraceMs = 5000;

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(stopEvent());
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      if (!stopAtLogOff) return TRUE;  // some user's log-off; the service runs on
      [[fallthrough]];
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(stopEvent());
      ::Sleep(kGraceMs);
      return TRUE;
    default:
      return FALSE;
  }
}

constexpr UINT kQuit = WM_APP + 1;  // posted by WaitForStop: close the window, end the thread

LRESULT CALLBACK onWindowMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wp) {
        ::SetEvent(stopEvent());
        ::Sleep(kGraceMs);
      }
      return 0;
    case WM_CLOSE:
      ::SetEvent(stopEvent());
      return 0;
    case kQuit:
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Makes the hidden window and runs its message loop until kQuit. Where no window can be made
// (no desktop at all), the console handler alone remains.
void runWindow(HWND* out, HANDLE ready) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = onWindowMessage;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"RingwardStopNotifications";
  ::RegisterClassExW(&wc);
  HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"Ringward connector", WS_OVERLAPPED, 0, 0, 0,
                                0, nullptr, nullptr, wc.hInstance, nullptr);
  *out = hwnd;
  ::SetEvent(ready);
  if (hwnd == nullptr) return;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace

void BlockStopSignals() {}

void KeepRunningAtLogOff() {
  stopAtLogOff = false;
}

void RequestStop() {
  ::SetEvent(stopEvent());
}

void WaitForStop() {
  HANDLE stop = stopEvent();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);

  HWND hwnd = nullptr;
  HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool windowThread = false;
  if (ready != nullptr) {
    try {
      std::thread(runWindow, &hwnd, ready).detach();
      windowThread = true;
    } catch (const std::system_error&) {
    }
    if (windowThread) ::WaitForSingleObject(ready, INFINITE);
    ::CloseHandle(ready);
  }

  ::WaitForSingleObject(stop, INFINITE);

  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  // A window thread held inside WM_ENDSESSION never reads this; the process ends meanwhile.
  if (hwnd != nullptr) ::PostMessageW(hwnd, kQuit, 0, 0);
}

}  // namespace rw::platform
