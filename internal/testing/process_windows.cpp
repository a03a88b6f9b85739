/*
 * Starts children with CreateProcessW or CreateProcessAsUserW and adopts processes found in a
 * system snapshot. Start and StartCommandLine both end in launch, which marks its result as owned;
 * Children and FindRunning filter what running adopts, which release closes but does not end.
 * Later questions go through handle_, which stays open until release and so also keeps the process
 * id from being reused.
 */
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

// Joins the two 32-bit halves into one number that can be compared: high 1 and low 5 give
// 4294967301. A failed query leaves the zeros, and so gives 0.
std::uint64_t creationTime(HANDLE h) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  ::GetProcessTimes(h, &creation, &exit, &kernel, &user);
  return (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

// Every process in a snapshot of the running ones that passes keep, adopted with the rights to
// wait for it, ask about it and end it.
template <class Keep>
std::vector<Process> running(Keep keep) {
  std::vector<Process> found;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot list the running processes: error " << ::GetLastError();
    return found;
  }
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the size is filled in.
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (!keep(e)) continue;
    Process p = Process::Adopt(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                      e.th32ProcessID));
    // OpenProcess gives null for a process that has ended or refuses these rights; Adopt makes
    // that an empty Process, which is left out.
    if (p) found.push_back(std::move(p));
  }
  ::CloseHandle(snap);
  return found;
}

}  // namespace

int CurrentProcessId() {
  return static_cast<int>(::GetCurrentProcessId());
}

Process Process::Start(const std::vector<std::string>& argv, const ChildOptions& opts) {
  if (argv.empty()) {
    ADD_FAILURE() << "Process::Start without a program";
    return {};
  }
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  return launch(argv[0], platform::BuildCommandLine(argv[0], args), opts, true);
}

Process Process::StartCommandLine(std::string_view line, const ChildOptions& opts) {
  // Without a named file the child gets the test's own streams, so launch must not replace them.
  return launch("", line, opts, opts.stderrKind == StderrKind::File && !opts.stderrFile.empty());
}

Process Process::launch(std::string_view program, std::string_view text, const ChildOptions& opts,
                        bool ownStreams) {
  Process p;
  if (!opts.env.empty() || opts.fileSizeLimit >= 0 || opts.openFilesLimit >= 0 ||
      opts.withoutOverride || opts.stderrKind == StderrKind::DiskFull ||
      opts.stderrKind == StderrKind::BrokenPipe) {
    ADD_FAILURE() << "Process::Start: an option that only POSIX children have";
    return p;
  }
  // TRUE makes the file handle inheritable, without which the child could not use it.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE err = nullptr;
  if (ownStreams && opts.stderrKind == StderrKind::File && !opts.stderrFile.empty()) {
    // The share mode permits others to read or delete the file while the child has it open.
    err = ::CreateFileW(opts.stderrFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (err == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "cannot open " << TextOf(opts.stderrFile) << ": error " << ::GetLastError();
      err = nullptr;
    }
  }
  // Kept in a writable string, since CreateProcessW may change the command line in place.
  std::wstring line = wide(text);
  const std::wstring file = wide(program);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (ownStreams) {
    // Standard error alone, or no standard stream at all, as for a program of the desktop.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = err;
  }
  const DWORD flags = opts.suspended ? CREATE_SUSPENDED : 0;
  PROCESS_INFORMATION pi{};
  // ownStreams also turns on handle inheritance, which the child needs to receive err. A null
  // program makes Windows take it from the first word of the line.
  const BOOL started =
      opts.token
          ? ::CreateProcessAsUserW(opts.token, file.empty() ? nullptr : file.c_str(), line.data(),
                                   nullptr, nullptr, ownStreams, flags, nullptr, nullptr, &si, &pi)
          : ::CreateProcessW(file.empty() ? nullptr : file.c_str(), line.data(), nullptr, nullptr,
                             ownStreams, flags, nullptr, nullptr, &si, &pi);
  if (started) {
    ::CloseHandle(pi.hThread);
    p.handle_ = pi.hProcess;
    p.id_ = static_cast<int>(pi.dwProcessId);
    p.owned_ = true;
    if (err) p.stderr_ = opts.stderrFile;
  } else {
    ADD_FAILURE() << "cannot start " << text << ": error " << ::GetLastError();
  }
  // The child holds its own inherited copy, so closing this one does not cut off its output.
  if (err) ::CloseHandle(err);
  return p;
}

Process Process::Adopt(void* handle) {
  Process p;
  // Lets callers pass the result of OpenProcess unchecked. owned_ stays false in either case, so
  // release will not end an adopted process.
  if (!handle) return p;
  p.handle_ = handle;
  p.id_ = static_cast<int>(::GetProcessId(handle));
  return p;
}

std::vector<Process> Process::Children(std::string_view name) const {
  const std::wstring wanted = wide(name);
  auto children = running([&](const PROCESSENTRY32W& e) {
    return e.th32ParentProcessID == static_cast<DWORD>(id_) &&
           (wanted.empty() || ::lstrcmpiW(e.szExeFile, wanted.c_str()) == 0);
  });
  // Only strictly older ones go: if this process began at 200, one begun at 100 is dropped, while
  // one begun at 200 or 300 stays.
  std::erase_if(children,
                [&](const Process& p) { return creationTime(p.handle_) < creationTime(handle_); });
  return children;
}

std::vector<Process> Process::FindRunning(
    const std::function<bool(const std::filesystem::path&)>& keep) {
  auto found = running([](const PROCESSENTRY32W&) { return true; });
  // A process may have ended since the snapshot, so that is checked before keep is asked. keep
  // gets an empty path when the program file cannot be read.
  std::erase_if(found, [&](const Process& p) { return !p.Running() || !keep(p.Program()); });
  return found;
}

std::filesystem::path Process::Program() const {
  wchar_t image[MAX_PATH * 2];
  // Goes in as the buffer's size in characters and comes back as the length of the path, without
  // the terminating null.
  DWORD n = MAX_PATH * 2;
  if (!handle_ || !::QueryFullProcessImageNameW(handle_, 0, image, &n)) return {};
  return std::filesystem::path(std::wstring(image, n));
}

int Process::Wait(std::chrono::milliseconds limit) const {
  if (status_ >= 0 || !handle_) return status_;
  // A limit of 0 only looks and returns at once, which is how Running() and Kill() use it.
  if (::WaitForSingleObject(handle_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return -1;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(handle_, &code);
  status_ = static_cast<int>(code);
  return status_;
}

void Process::Kill() {
  // For a process that has already ended, this keeps its real exit status.
  if (!handle_ || Wait(std::chrono::milliseconds(0)) >= 0) return;
  ::TerminateProcess(handle_, 99);
  // TerminateProcess returns before the process is gone; this sees it through and records the
  // status, 99 unless it ended by itself first.
  Wait();
}

void Process::release() {
  // Goes before the handle is closed, because Kill needs it. Adopted processes skip this step but
  // still have their handle closed.
  if (owned_) Kill();
  if (handle_) ::CloseHandle(handle_);
  handle_ = nullptr;
  id_ = 0;
  owned_ = false;
}

}  // namespace rw::testing
