// Errors as values. An Error carries the message text that reaches the user (a log line, a
// reply body, the fatal line) and, where a caller must tell kinds apart, a portable error code.
// Where a program shows the error in words of its own (the configuration page, in French), it
// carries a stable name of its kind too, and the texts its message names, by name. Each layer
// passes the error of the layer below on unchanged.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace rw {

// The texts an error's message names, by name: {"program", "/usr/bin/crm"}.
using ErrorValues = std::vector<std::pair<std::string_view, std::string>>;

struct Error {
  std::string message;
  std::error_code code;  // empty unless the cause is an operating-system condition
  // A stable name of the error's kind ("not_found"), which no change of the message's wording
  // changes; empty when the error has none. Always a literal.
  std::string_view kind;
  ErrorValues values;

  Error() = default;
  explicit Error(std::string msg, std::error_code c = {}) : message(std::move(msg)), code(c) {}

  // This error marked with its kind and the texts that its message names.
  Error As(std::string_view k, ErrorValues v = {}) && {
    kind = k;
    values = std::move(v);
    return std::move(*this);
  }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, std::error_code code = {}) {
  return std::unexpected(Error(std::move(message), code));
}

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected(std::move(e));
}

}  // namespace rw
