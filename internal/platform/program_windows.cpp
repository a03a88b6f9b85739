/*
 * Detects a replaced program by remembering the volume and file index found at its path on the
 * first call and comparing them with what is there on later calls. The restart sets the extra
 * variables in this process, so that the new process receives them with the rest of the
 * environment. It then removes them here, whether or not the start succeeded.
 */
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/program.h"
#include "platform/util_windows.h"

namespace rw::platform {

namespace {

// A file as the system tells files apart: its volume and its index there.
struct FileId {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> idOf(const std::wstring& path) {
  // Asks for attributes alone and shares everything, so this brief open does not stop an installer
  // from renaming or deleting the file.
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::wstring modulePath() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // The call returns 0 on failure and the full buffer size when the path was cut short; both leave
  // an empty path.
  path.resize(n < path.size() ? n : 0);
  return path;
}

}  // namespace

// The file is told apart from the one that ran at the first call: an installer renames the running
// program aside and writes the new one in its place, which keeps the original's times.
Result<ProgramFile> ThisProgram() {
  static const std::wstring path = modulePath();
  static const std::optional<FileId> started = idOf(path);
  if (path.empty()) {
    return std::unexpected(win::OsError("find this program's file", "", ::GetLastError()));
  }
  ProgramFile p;
  p.path = win::Narrow(path);
  const std::optional<FileId> now = idOf(path);
  // A file that exists but cannot be opened counts as replaced, yet not as gone.
  if (!now) {
    p.replaced = true;
    p.gone = ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
    return p;
  }
  // Without an identity from the first call there is nothing to compare, so the answer is not
  // replaced.
  p.replaced = started && *now != *started;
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
  // A copy of its own, because CreateProcessW may write into the command line it is given.
  std::wstring line = ::GetCommandLineW();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &si, &pi);
  // Read before the clean-up below, whose calls may overwrite the last error.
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
