// Starting programs on Windows with CreateProcessW. The program is resolved here, never by
// CreateProcessW's own search (which looks in the current folder first): a name is searched in
// PATH with the PATHEXT extensions, a path is taken relative to the working folder. Standard
// streams go to NUL, and the child inherits those two handles alone, never the connector's
// sockets or files. A batch file is run through cmd.exe with every argument quoted for cmd.exe, so
// that no argument can add a command of its own. Any thread may call these.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/start_error.h"
#include "platform/util_windows.h"

namespace rw::platform {
namespace {

namespace fs = std::filesystem;
using win::Handle;
using win::Narrow;

std::unexpected<Error> startError(std::string_view program, std::string_view reason,
                                  std::error_code code = {}) {
  return std::unexpected(StartError(program, reason, code));
}

std::unexpected<Error> startOsError(std::string_view program, std::string_view prefix, DWORD err) {
  return startError(program, std::string(prefix) + win::ErrorText(err), win::ErrorCode(err));
}

std::wstring getEnv(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// The extensions of PATHEXT, each with its dot, in lower case; the usual four when it is unset.
std::vector<std::wstring> pathExts() {
  std::vector<std::wstring> exts;
  const std::wstring env = getEnv(L"PATHEXT");
  for (std::size_t start = 0; start <= env.size();) {
    std::size_t end = env.find(L';', start);
    if (end == std::wstring::npos) end = env.size();
    std::wstring e = env.substr(start, end - start);
    start = end + 1;
    e.erase(0, e.find_first_not_of(L" \t"));
    e.erase(e.find_last_not_of(L" \t") + 1);
    if (e.empty()) continue;
    if (e.front() != L'.') e.insert(e.begin(), L'.');
    exts.push_back(lower(e));
  }
  if (exts.empty()) exts = {L".com", L".exe", L".bat", L".cmd"};
  return exts;
}

bool endsWithAny(const std::wstring& name, const std::vector<std::wstring>& exts) {
  const std::wstring low = lower(name);
  return std::any_of(exts.begin(), exts.end(), [&](const std::wstring& e) {
    return low.size() > e.size() && low.ends_with(e);
  });
}

bool isFile(const std::wstring& p) {
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The program at base: base itself when it ends in one of the extensions, else base with the
// first extension that names a file.
std::optional<std::wstring> withExts(const std::wstring& base,
                                     const std::vector<std::wstring>& exts) {
  if (endsWithAny(base, exts)) {
    if (isFile(base)) return base;
    return std::nullopt;
  }
  for (const auto& e : exts) {
    if (isFile(base + e)) return base + e;
  }
  return std::nullopt;
}

std::wstring fullPath(const std::wstring& p) {
  const DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return p;
  std::wstring out(n, L'\0');
  const DWORD got = ::GetFullPathNameW(p.c_str(), n, out.data(), nullptr);
  if (got == 0 || got >= n) return p;
  out.resize(got);
  return out;
}

std::wstring currentFolder() {
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring out(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, out.data());
  out.resize(got < n ? got : 0);
  return out;
}

std::wstring join(const std::wstring& dir, const std::wstring& name) {
  if (dir.empty() || dir.back() == L'\\' || dir.back() == L'/') return dir + name;
  return dir + L'\\' + name;
}

// Whether a and b name the same file (the same volume and file index), whatever the path.
bool sameFile(const std::wstring& a, const std::wstring& b) {
  auto id = [](const std::wstring& p) -> std::optional<BY_HANDLE_FILE_INFORMATION> {
    Handle h(::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!h || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    return info;
  };
  const auto ia = id(a), ib = id(b);
  if (ia && ib) {
    return ia->dwVolumeSerialNumber == ib->dwVolumeSerialNumber &&
           ia->nFileIndexHigh == ib->nFileIndexHigh && ia->nFileIndexLow == ib->nFileIndexLow;
  }
  return lower(fullPath(a)) == lower(fullPath(b));
}

bool hasFolderPart(const std::wstring& name) {
  return name.find_first_of(L"\\/:") != std::wstring::npos;
}

// A program name: searched in the absolute folders of PATH, in order. The current folder is
// never searched, and a program of that name there that is not the one found makes it fail.
Result<std::wstring> lookPath(const std::string& program, const std::wstring& name,
                              const std::vector<std::wstring>& exts) {
  std::optional<std::wstring> found;
  const std::wstring path = getEnv(L"PATH");
  for (std::size_t start = 0; start <= path.size() && !found;) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    std::erase(dir, L'"');
    // Empty and relative entries would stand for the current folder.
    if (dir.empty() || !fs::path(dir).is_absolute()) continue;
    found = withExts(join(dir, name), exts);
  }

  const std::wstring cwd = currentFolder();
  const auto local = cwd.empty() ? std::nullopt : withExts(join(cwd, name), exts);
  if (local && !(found && sameFile(*local, *found))) {
    if (!found) {
      return startError(program,
                        "executable file not found in PATH (" + InQuotes(Narrow(*local)) +
                            " in the current folder is not run)",
                        std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return startError(program, "the current folder holds " + InQuotes(Narrow(*local)) +
                                   ", which is not the " + InQuotes(Narrow(*found)) +
                                   " found in PATH");
  }
  if (!found) {
    return startError(program, "executable file not found in PATH",
                      std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return fullPath(*found);
}

// The full path of the program to start, by the rules at the top of this file.
Result<std::wstring> resolve(const std::string& program, const std::wstring& name,
                             const std::wstring& dir) {
  const auto exts = pathExts();
  if (!hasFolderPart(name)) return lookPath(program, name, exts);
  fs::path p(name);
  if (p.is_relative() && !dir.empty()) p = fs::path(dir) / p;
  const auto found = withExts(p.wstring(), exts);
  if (!found) return startOsError(program, "", ERROR_FILE_NOT_FOUND);
  return fullPath(*found);
}

bool isBatch(const std::wstring& path) {
  const std::wstring low = lower(path);
  return low.ends_with(L".bat") || low.ends_with(L".cmd");
}

std::wstring systemFolder() {
  wchar_t buf[MAX_PATH + 1];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH + 1);
  return n > 0 && n <= MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows\\System32");
}

// The list of the only handles a child may inherit.
class InheritList {
 public:
  explicit InheritList(std::span<HANDLE> handles) : handles_(handles.begin(), handles.end()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      err_ = ::GetLastError();
      return;
    }
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      err_ = ::GetLastError();
    }
  }
  ~InheritList() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  DWORD error() const { return err_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list
  std::unique_ptr<char[]> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD err_ = 0;
};

Handle openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

Result<Process> StartProcess(const std::string& program, std::span<const std::string> args,
                             const std::string& dir) {
  if (program.empty()) return startError(program, "empty program name");
  auto name = win::Widen(program);
  if (!name) return startError(program, "the program name is not valid UTF-8");
  if (name->find(L'\0') != std::wstring::npos) return startError(program, "NUL in program name");

  std::wstring folder;
  if (!dir.empty()) {
    auto wdir = win::Widen(dir);
    if (!wdir) return std::unexpected(FolderError(program, dir, "not valid UTF-8"));
    const DWORD attrs = ::GetFileAttributesW(wdir->c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const DWORD err = ::GetLastError();
      return std::unexpected(FolderError(program, dir, win::ErrorText(err), win::ErrorCode(err)));
    }
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::unexpected(FolderError(program, dir, "not a directory",
                                         std::make_error_code(std::errc::not_a_directory)));
    }
    folder = fullPath(*wdir);
  }

  std::vector<std::wstring> wargs;
  wargs.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto w = win::Widen(args[i]);
    if (!w) return startError(program, "argument " + std::to_string(i + 1) + " is not valid UTF-8");
    if (w->find(L'\0') != std::wstring::npos) {
      return startError(program, "argument " + std::to_string(i + 1) + " holds a NUL character");
    }
    wargs.push_back(std::move(*w));
  }

  auto resolved = resolve(program, *name, folder);
  if (!resolved) return std::unexpected(resolved.error());

  std::wstring application, line;
  if (isBatch(*resolved)) {
    // Windows would hand a batch file's command line to cmd.exe as it is, and cmd.exe would act on
    // the operators in it; the line is built for cmd.exe instead.
    auto batchLine = win::BatchCommandLine(*resolved, wargs);
    if (!batchLine) return startError(program, batchLine.error().message);
    application = systemFolder() + L"\\cmd.exe";
    line = std::move(*batchLine);
  } else {
    application = *resolved;
    line = *win::Widen(BuildCommandLine(program, args));  // built from valid UTF-8
  }

  Handle nulIn = openNul(GENERIC_READ);
  Handle nulOut = openNul(GENERIC_WRITE);
  if (!nulIn || !nulOut) return startOsError(program, "open NUL: ", ::GetLastError());
  HANDLE inherited[] = {nulIn.get(), nulOut.get()};
  InheritList inherit(inherited);
  if (inherit.error() != 0) return startOsError(program, "", inherit.error());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nulIn.get();
  si.StartupInfo.hStdOutput = nulOut.get();
  si.StartupInfo.hStdError = nulOut.get();
  si.lpAttributeList = inherit.get();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi)) {
    return startOsError(program, "", ::GetLastError());
  }
  ::CloseHandle(pi.hThread);
  return Process{static_cast<long long>(pi.dwProcessId),
                 static_cast<long long>(reinterpret_cast<std::intptr_t>(pi.hProcess))};
}

bool ProcessEnded(std::uint32_t id) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, id);
  if (!h) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  const bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

Exit Wait(Process p) {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(p.handle));
  if (h == nullptr) return {};
  ::WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(h, &code)) code = 0;
  ::CloseHandle(h);
  return {.code = static_cast<long long>(code)};
}

Result<> OpenURL(const std::string& url, std::function<void(Exit)> ended) {
  const std::string args[] = {"url.dll,FileProtocolHandler", url};
  auto started = StartProcess("rundll32", args, "");
  if (!started) return std::unexpected(started.error());
  Reap(*started, std::move(ended));
  return {};
}

}  // namespace rw::platform
