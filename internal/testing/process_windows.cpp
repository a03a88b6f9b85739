#include <gtest/gtest.h>
#include <windows.h>
// tlhelp32.h needs the types of windows.h first.
#include <tlhelp32.h>

#include <cstdint>

#include "platform/process.h"
#include "testing/files.h"
#include "testing/process.h"

namespace rw::testing {
namespace {

std::wstring wide(std::string_view s) {
  return PathOf(s).wstring();
}

std::uint64_t creationTime(HANDLE h) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  ::GetProcessTimes(h, &creation, &exit, &kernel, &user);
  return (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

}  // namespace

int CurrentProcessId() {
  return static_cast<int>(::GetCurrentProcessId());
}

Process Process::Start(const std::vector<std::string>& argv, const ChildOptions& opts) {
  Process p;
  if (argv.empty()) {
    ADD_FAILURE() << "Process::Start without a program";
    return p;
  }
  if (!opts.env.empty() || opts.fileSizeLimit >= 0 || opts.openFilesLimit >= 0 ||
      opts.withoutOverride || opts.stderrKind == StderrKind::DiskFull ||
      opts.stderrKind == StderrKind::BrokenPipe) {
    ADD_FAILURE() << "Process::Start: an option that only POSIX children have";
    return p;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE err = nullptr;
  if (opts.stderrKind == StderrKind::File && !opts.stderrFile.empty()) {
    err = ::CreateFileW(opts.stderrFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (err == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "cannot open " << TextOf(opts.stderrFile) << ": error " << ::GetLastError();
      err = nullptr;
    }
  }
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  std::wstring line = wide(platform::BuildCommandLine(argv[0], args));
  const std::wstring program = wide(argv[0]);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &si, &pi)) {
    ::CloseHandle(pi.hThread);
    p.handle_ = pi.hProcess;
    p.id_ = static_cast<int>(pi.dwProcessId);
    p.owned_ = true;
    if (err) p.stderr_ = opts.stderrFile;
  } else {
    ADD_FAILURE() << "cannot start " << argv[0] << ": error " << ::GetLastError();
  }
  if (err) ::CloseHandle(err);
  return p;
}

Process Process::StartCommandLine(std::string_view text) {
  Process p;
  std::wstring line = wide(text);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    ADD_FAILURE() << "cannot start " << text << ": error " << ::GetLastError();
    return p;
  }
  ::CloseHandle(pi.hThread);
  p.handle_ = pi.hProcess;
  p.id_ = static_cast<int>(pi.dwProcessId);
  p.owned_ = true;
  return p;
}

Process Process::Adopt(void* handle) {
  Process p;
  if (!handle) return p;
  p.handle_ = handle;
  p.id_ = static_cast<int>(::GetProcessId(handle));
  return p;
}

std::vector<Process> Process::Children(std::string_view name) const {
  std::vector<Process> children;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot list the running processes: error " << ::GetLastError();
    return children;
  }
  const std::wstring wanted = wide(name);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (e.th32ParentProcessID != static_cast<DWORD>(id_)) continue;
    if (!wanted.empty() && ::lstrcmpiW(e.szExeFile, wanted.c_str()) != 0) continue;
    Process p = Adopt(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
    if (p && creationTime(p.handle_) >= creationTime(handle_)) children.push_back(std::move(p));
  }
  ::CloseHandle(snap);
  return children;
}

int Process::Wait(std::chrono::milliseconds limit) const {
  if (status_ >= 0 || !handle_) return status_;
  if (::WaitForSingleObject(handle_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return -1;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(handle_, &code);
  status_ = static_cast<int>(code);
  return status_;
}

void Process::Kill() {
  if (!handle_ || Wait(std::chrono::milliseconds(0)) >= 0) return;
  ::TerminateProcess(handle_, 99);
  Wait();
}

void Process::release() {
  if (owned_) Kill();
  if (handle_) ::CloseHandle(handle_);
  handle_ = nullptr;
  id_ = 0;
  owned_ = false;
}

}  // namespace rw::testing
