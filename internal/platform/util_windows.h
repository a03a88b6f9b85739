// Helpers shared by the Windows implementations of the platform layer: UTF-8 and UTF-16
// conversions, system error texts, owned handles, and the command line that runs a batch file.
// Windows only; pure or thread-safe, so any thread may call them.
#pragma once

#include <windows.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "errors/error.h"

namespace rw::platform::win {

// UTF-8 to UTF-16. Fails on text that is not valid UTF-8.
Result<std::wstring> Widen(std::string_view s);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view w);

// The UTF-16 form of a path handed to the platform layer. Paths are UTF-8 texts inside the
// program, but libstdc++ for MinGW widens a narrow text byte by byte when it makes a path of it;
// such a path (every unit below 0x100, and valid UTF-8 once read back as bytes) is decoded as the
// UTF-8 it was. A path made from wide or UTF-8 (char8_t) text is taken as it is.
std::wstring NativePath(const std::filesystem::path& p);
// The UTF-8 text of a path, for messages.
std::string PathText(const std::filesystem::path& p);

// The error code of a Windows error: the portable condition where one fits (a missing file or
// folder is std::errc::no_such_file_or_directory, a refused access std::errc::permission_denied,
// ...), else the code in the system category.
std::error_code ErrorCode(DWORD err);
// The system's text for err, without the final period and line break, its first letter in lower
// case unless the first word is an acronym.
std::string ErrorText(DWORD err);
// "<op> <subject>: <reason>" carrying ErrorCode(err).
Error OsError(std::string_view op, std::string_view subject, DWORD err);

// Owns a kernel handle; closes it at the end of its life.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// The command line that runs the batch file at script (a full path) with args through cmd.exe:
//   cmd.exe /d /e:ON /v:OFF /c ""<script>" <arg> <arg> ..."
// cmd.exe parses that line again for its own operators, so each element is written in a form that
// keeps its metacharacters literal: an argument that is empty, ends in a backslash, or holds
// anything but letters, digits and #$*+-./:?@\_ is put in double quotes, with each inner double
// quote doubled and the backslashes before it (and before the closing quote) doubled; every % is
// written as %%cd:~,% so that no %name% is expanded. A batch file sees each argument as %1, %2, ...
// in that quoted form. Fails for an argument holding a line break or NUL, which cmd.exe would cut
// the line at, for a script path holding a double quote, and for a line too long for cmd.exe.
Result<std::wstring> BatchCommandLine(std::wstring_view script, std::span<const std::wstring> args);

}  // namespace rw::platform::win
