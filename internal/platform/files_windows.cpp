// Files and folders on Windows, through the wide (UTF-16) calls. Errors read
// "<operation> <path>: <reason>", the reason being the system's text, and carry the portable
// condition where one fits (util_windows.h). Any thread may call these.
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/random.h"
#include "platform/util_windows.h"

namespace rw::platform {
namespace {

namespace fs = std::filesystem;
using win::Handle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Replacing a file that someone else holds open is tried this many more times, about 2 s.
constexpr int kRenameAttempts = 200;

std::unexpected<Error> fail(std::string_view op, const std::wstring& path, DWORD err) {
  return std::unexpected(win::OsError(op, win::Narrow(path), err));
}

bool isDirectory(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// A refused open of a folder says "access is denied"; name the real cause.
std::unexpected<Error> failOpen(std::string_view op, const std::wstring& path, DWORD err) {
  if (err == ERROR_ACCESS_DENIED && isDirectory(path)) {
    return std::unexpected(Error(std::string(op) + " " + win::Narrow(path) + ": is a directory",
                                 std::make_error_code(std::errc::is_a_directory)));
  }
  return fail(op, path, err);
}

// 0 when all of data went to h, else the error.
DWORD writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return ::GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    data.remove_prefix(written);
  }
  return 0;
}

std::wstring tempSuffix() {
  unsigned char bytes[6] = {};
  if (!RandomBytes(bytes)) {
    const auto t = ::GetTickCount64() ^ (static_cast<ULONGLONG>(::GetCurrentProcessId()) << 32);
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  std::wstring out;
  for (unsigned char b : bytes) {
    out += L"0123456789abcdef"[b >> 4];
    out += L"0123456789abcdef"[b & 15];
  }
  return out;
}

// Fails when an existing file at target cannot be opened for writing (read-only attribute, a
// folder, opened by a program that shares it for reading only); else gives the file to replace,
// which for a link is the file it names.
Result<std::wstring> writableTarget(const std::wstring& path) {
  Handle existing(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!existing) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return path;
    return failOpen("open", path, err);
  }
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return path;
  // Opening refuses a read-only file, except to an administrator; replacing it must too.
  if (attrs & FILE_ATTRIBUTE_READONLY) return fail("open", path, ERROR_ACCESS_DENIED);
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A link is followed, as writing in place would: the file it names is replaced.
    wchar_t buf[32 * 1024];
    const DWORD n = ::GetFinalPathNameByHandleW(existing.get(), buf, std::size(buf),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n > 0 && n < std::size(buf)) return std::wstring(buf, n);
  }
  return path;
}

}  // namespace

Result<std::string> UserConfigDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = ::GetEnvironmentVariableW(L"APPDATA", buf, static_cast<DWORD>(std::size(buf)));
  std::wstring value;
  if (n >= std::size(buf)) {
    value.resize(n);
    n = ::GetEnvironmentVariableW(L"APPDATA", value.data(), n);
    value.resize(n);
  } else {
    value.assign(buf, n);
  }
  if (value.empty()) return Fail("%AppData% is not defined");
  return win::Narrow(value);
}

std::vector<std::string> MachineConfigDirs(std::string_view, std::string_view windowsName) {
  // The known folder, not %ProgramData%: it is where the installer puts the administrator's
  // file, whatever a user's environment says.
  PWSTR folder = nullptr;
  std::vector<std::string> dirs;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder))) {
    std::string dir = win::Narrow(folder);
    if (!dir.empty()) dirs.push_back(dir + "\\" + std::string(windowsName));
  }
  ::CoTaskMemFree(folder);
  return dirs;
}

Result<> MakeDirs(const fs::path& dir) {
  const std::wstring path = win::NativePath(dir);
  if (path.empty()) return {};
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(Error("mkdir " + win::Narrow(path) + ": not a directory",
                                 std::make_error_code(std::errc::not_a_directory)));
  }
  const fs::path native(path);
  const fs::path parent = native.parent_path();
  if (!parent.empty() && parent != native) {
    if (auto made = MakeDirs(parent); !made) return made;
  }
  if (!::CreateDirectoryW(path.c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    // Made meanwhile by someone else, or "a\b\." after "a\b": fine as long as it is a folder.
    if (isDirectory(path)) return {};
    return fail("mkdir", path, err);
  }
  return {};
}

Result<std::string> ReadFile(const fs::path& file, std::size_t max) {
  const std::wstring path = win::NativePath(file);
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return failOpen("open", path, ::GetLastError());

  // A pipe, a console or a device such as NUL is no configuration file.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) {
    return Fail("read " + win::Narrow(path) + ": not a regular file",
                std::make_error_code(std::errc::invalid_argument));
  }
  const auto tooLarge = [&] {
    return Fail("read " + win::Narrow(path) + ": larger than " + std::to_string(max) + " bytes",
                std::make_error_code(std::errc::file_too_large));
  };
  std::string data;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) {
    if (static_cast<unsigned long long>(size.QuadPart) > max) return tooLarge();
    data.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buf[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) {
      return fail("read", path, ::GetLastError());
    }
    if (got == 0) return data;
    // The file may grow while it is read.
    if (got > max - data.size()) return tooLarge();
    data.append(buf, got);
  }
}

Result<> CheckWritable(const fs::path& file) {
  auto target = writableTarget(win::NativePath(file));
  if (!target) return std::unexpected(target.error());
  return {};
}

Result<> MakePrivate(const fs::path&) {
  return {};
}

Result<> RenameOver(const fs::path& from, const fs::path& to) {
  const std::wstring source = win::NativePath(from);
  if (!::MoveFileExW(source.c_str(), win::NativePath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail("rename", source, ::GetLastError());
  }
  return {};
}

Result<> WriteFileAtomic(const fs::path& file, std::string_view data) {
  auto checked = writableTarget(win::NativePath(file));
  if (!checked) return std::unexpected(checked.error());
  const std::wstring target = std::move(*checked);

  const fs::path native(target);
  fs::path dir = native.parent_path();
  std::wstring temp;
  Handle out;
  for (int attempt = 0; attempt < 8 && !out; ++attempt) {
    temp = (dir / (L"." + native.filename().wstring() + L".tmp-" + tempSuffix())).wstring();
    out = Handle(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!out) return failOpen("open", target, ::GetLastError());

  auto abandon = [&](std::string_view op, DWORD err) {
    out.reset();
    ::DeleteFileW(temp.c_str());
    return fail(op, target, err);
  };
  if (DWORD err = writeAll(out.get(), data); err != 0) return abandon("write", err);
  if (!::FlushFileBuffers(out.get())) return abandon("sync", ::GetLastError());
  if (!::CloseHandle(out.release())) return abandon("close", ::GetLastError());
  // A program that has the file open without sharing its deletion (an editor or a virus scanner
  // reading it) keeps it from being replaced until it lets go: short retries ride that out.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(temp.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const DWORD err = ::GetLastError();
    const bool busy =
        err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (!busy || attempt == kRenameAttempts) return abandon("rename", err);
    ::Sleep(attempt < 10 ? 1 : 10);
  }
}

}  // namespace rw::platform
