// The one form of a program's failed start on every platform: start "PROGRAM": REASON, the reason
// in the platform's words for its own errors (lower case after the colon), marked with a kind that
// the platform's words do not change. Shared by the platform files that start programs.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "errors/error.h"

namespace rw::platform {

// The kind of a failed start, by its cause: the program is missing, may not be run, is no
// program, or something else stopped it.
inline std::string_view StartKind(std::error_code code) {
  if (code == std::errc::no_such_file_or_directory) return "not_found";
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
    return "denied";
  }
  if (code == std::errc::executable_format_error) return "not_program";
  return "start_failed";
}

// s between double quotes, as it is: how these messages name a program, a folder or a file, so that
// a path reads the same as where it was typed (a Windows path keeps its single backslashes).
inline std::string InQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

inline Error StartError(std::string_view program, std::string_view reason,
                        std::error_code code = {}) {
  return Error("start " + InQuotes(program) + ": " + std::string(reason), code)
      .As(StartKind(code), {{"program", std::string(program)}});
}

// A start stopped by its working folder: start "PROGRAM": working folder "DIR": REASON.
inline Error FolderError(std::string_view program, std::string_view dir, std::string_view reason,
                         std::error_code code = {}) {
  Error e =
      StartError(program, "working folder " + InQuotes(dir) + ": " + std::string(reason), code);
  if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
    e.kind = "dir_not_found";
    e.values.emplace_back("dir", dir);
  }
  return e;
}

}  // namespace rw::platform
