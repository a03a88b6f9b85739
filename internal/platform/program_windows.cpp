#include <windows.h>

#include <string>
#include <vector>

#include "platform/program.h"
#include "platform/util_windows.h"

namespace rw::platform {

Result<ProgramFile> ThisProgram() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) {
    return std::unexpected(win::OsError("find this program's file", "", ::GetLastError()));
  }
  path.resize(n);
  ProgramFile p;
  p.path = win::Narrow(path);
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    return std::unexpected(win::OsError("find when this process started", "", ::GetLastError()));
  }
  WIN32_FILE_ATTRIBUTE_DATA attrs{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attrs)) {
    p.replaced = true;
    p.gone = true;
    return p;
  }
  // An installer renames the running program aside and writes the new one in its place.
  p.replaced = ::CompareFileTime(&attrs.ftLastWriteTime, &created) > 0;
  return p;
}

Result<std::uint32_t> RestartInto(const std::string& path, std::span<const std::string>,
                                  const Environment& extra, std::span<const std::uintptr_t>) {
  for (const auto& [name, value] : extra) {
    auto n = win::Widen(name);
    auto v = win::Widen(value);
    if (!n || !v) return Fail("start " + path + ": the environment is not text");
    ::SetEnvironmentVariableW(n->c_str(), v->c_str());
  }
  auto program = win::Widen(path);
  if (!program) return std::unexpected(program.error());
  std::wstring line = ::GetCommandLineW();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &si, &pi);
  const DWORD err = ::GetLastError();
  for (const auto& [name, value] : extra) {
    if (auto n = win::Widen(name)) ::SetEnvironmentVariableW(n->c_str(), nullptr);
  }
  if (!started) return std::unexpected(win::OsError("start", path, err));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<std::uint32_t>(pi.dwProcessId);
}

}  // namespace rw::platform
