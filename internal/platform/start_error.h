// The one form of a program's failed start on every platform: start "PROGRAM": REASON, the reason
// in the platform's words for its own errors (lower case after the colon). Shared by the
// platform files that start programs.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "errors/error.h"

namespace rw::platform {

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
  return Error("start " + InQuotes(program) + ": " + std::string(reason), code);
}

}  // namespace rw::platform
