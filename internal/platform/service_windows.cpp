// Services on Windows. The Service Control Manager starts the program and waits for it to call
// StartServiceCtrlDispatcherW, which then runs the service's main function on a thread of its own
// and delivers control requests to the handler registered there; that call never returns while
// the service runs, so it is made on a thread of its own as well. Started any other way, the call
// fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT and the program goes on as it would.
#include <windows.h>

#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "platform/util_windows.h"

namespace rw::platform {
namespace {

// How long the service may take to stop, as told to the Service Control Manager.
constexpr DWORD kStopHintMs = 10000;

std::mutex mu;
std::wstring serviceName;                      // set once, before the dispatcher starts
SERVICE_STATUS_HANDLE statusHandle = nullptr;  // once the service is registered
bool stopped = false;

void report(DWORD state, DWORD waitHint) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwWaitHint = waitHint;
  ::SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      std::lock_guard lock(mu);
      if (statusHandle != nullptr && !stopped) report(SERVICE_STOP_PENDING, kStopHintMs);
      RequestStop();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Runs on the dispatcher's thread. Returning while the service runs is allowed: control requests
// keep coming to the handler until the service reports itself stopped.
void WINAPI serviceMain(DWORD, LPWSTR*) {
  std::lock_guard lock(mu);
  statusHandle = ::RegisterServiceCtrlHandlerExW(serviceName.c_str(), onControl, nullptr);
  if (statusHandle != nullptr) report(SERVICE_RUNNING, 0);
}

void dispatch() {
  SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), serviceMain}, {nullptr, nullptr}};
  ::StartServiceCtrlDispatcherW(table);  // fails at once when no service manager started us
}

}  // namespace

void ServeAsService(std::string_view name) {
  serviceName = win::Widen(name).value_or(L"");
  try {
    std::thread(dispatch).detach();
  } catch (const std::system_error&) {
    // No thread, no service: the Service Control Manager gives up on it, as on a failed start.
  }
}

void ServiceStopped() {
  std::lock_guard lock(mu);
  if (statusHandle == nullptr || stopped) return;
  stopped = true;
  report(SERVICE_STOPPED, 0);
}

std::optional<std::filesystem::path> ServiceLogFolder(std::string_view windowsName) {
  const auto dirs = MachineConfigDirs("", windowsName);
  if (dirs.empty()) return std::nullopt;
  return std::filesystem::path(dirs.front());  // UTF-8, as every path of the program
}

}  // namespace rw::platform
