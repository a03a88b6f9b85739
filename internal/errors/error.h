// Errors as values. An Error carries the message text that reaches the user (a log line, a
// reply body, the fatal line) and, where a caller must tell kinds apart, a portable error code.
// Each layer passes the error of the layer below on unchanged.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace rw {

struct Error {
  std::string message;
  std::error_code code;  // empty unless the cause is an operating-system condition

  Error() = default;
  explicit Error(std::string msg, std::error_code c = {}) : message(std::move(msg)), code(c) {}
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, std::error_code code = {}) {
  return std::unexpected(Error(std::move(message), code));
}

}  // namespace rw
