// The one form of a program's failed start on every platform: start "PROGRAM": REASON, the reason
// in the platform's words for its own errors (lower case after the colon). Shared by the
// platform files that start programs.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "errors/error.h"

namespace rw::platform {

inline Error StartError(std::string_view program, std::string_view reason,
                        std::error_code code = {}) {
  std::string msg = "start \"";
  msg += program;
  msg += "\": ";
  msg += reason;
  return Error(std::move(msg), code);
}

}  // namespace rw::platform
