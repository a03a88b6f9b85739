// Pure pieces of the HTTP/1.1 wire format that the server in http.cpp is built from: splitting a
// request target into its decoded path and raw query, the date form of the Date header, and
// splitting a listen address into host and port. No I/O and no shared state; any thread may call
// them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace rw::http::wire {

// Splits a request target into the percent-decoded path and the raw query (the text after the
// first "?", without it). Origin-form ("/a/b?q"), absolute-form ("http://host:port/a?q") and "*"
// are accepted; anything else, or a "%" not followed by two hexadecimal digits, gives false.
// "+" stays "+" in a path. path and query are overwritten; their storage is reused.
bool ParseTarget(std::string_view target, std::string& path, std::string& query);

// The IMF-fixdate form of a time given in seconds since 1970-01-01 UTC, as in
// "Sun, 06 Nov 1994 08:49:37 GMT"; always 29 characters.
using DateText = std::array<char, 29>;
DateText FormatDate(std::int64_t unix_seconds);

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal; empty for every interface
  std::uint16_t port = 0;
};

// Splits "host:port". The host may be empty, a name, an IPv4 literal or a bracketed IPv6 literal;
// the port is decimal and an empty port means 0. The error text names the address and the fault,
// e.g. "address 127.0.0.1: missing port in address".
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace rw::http::wire
