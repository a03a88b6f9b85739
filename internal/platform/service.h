// Running as the machine's service: started by the system's service manager rather than by a
// user. Only the router runs so. ServeAsService belongs to the main thread at start-up; on Windows
// the service manager's requests then arrive on a thread of their own, which turns them into a
// stop notification (RequestStop). ServiceStopped and ServiceLogFolder may be called from any
// thread; a second ServiceStopped does nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace rw::platform {

// When the service manager started this process as the service name (Windows: the Service
// Control Manager), connects to it, reports the service running, and turns its stop and shut-down
// requests into a stop notification (WaitForStop returns). Returns at once either way; does
// nothing when the process was started otherwise, and nothing at all where the service manager
// needs nothing of the program beyond its stop signal (systemd's SIGTERM). Call once, before
// WaitForStop.
void ServeAsService(std::string_view name);

// Reports the service stopped, cleanly, as the last step before the process ends: a service that
// ends without it is taken to have failed, and its recovery actions run. A no-op when the process
// is no service.
void ServiceStopped();

// The folder for the service's own log file: Windows' ProgramData folder joined with
// windowsName. None elsewhere, where the service manager keeps what it writes to standard error.
std::optional<std::filesystem::path> ServiceLogFolder(std::string_view windowsName);

}  // namespace rw::platform
