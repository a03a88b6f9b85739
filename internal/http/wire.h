// Pure pieces of the HTTP/1.1 wire format that the server in http.cpp is built from: tokens and
// comma-separated header values, splitting a request target into its decoded path and raw query,
// the date form of the Date header, splitting a listen address into host and port, and writing the
// head of a reply. Parsing and checking a request is in request.h. No I/O and no shared state; any
// thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "http/http.h"

namespace rw::http::wire {

// Whether a and b are equal with the letter case of ASCII letters ignored.
bool EqualASCII(std::string_view a, std::string_view b);
// Whether s is a token: one or more of the characters that may name a method or a header.
bool IsToken(std::string_view s);
// Takes the first item off a comma-separated header value, blanks around it dropped; list keeps
// the rest. Empty items come out as they are.
std::string_view PopItem(std::string_view& list);
// Whether a comma-separated header value such as "keep-alive, Close" holds token (letter case
// ignored, blanks around the items dropped).
bool HasToken(std::string_view list, std::string_view token);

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

// The status code and its reason phrase, as in "404 Not Found": the text of the server's own
// error replies.
std::string StatusText(int status);

// How a reply is framed on its connection.
struct ReplyShape {
  bool head = false;   // the request was HEAD: headers as for GET, no body
  int version = 11;    // of the request: 10 or 11
  bool close = false;  // in: the server closes after this reply; out: also when the handler asked
};

// Writes the status line and header fields of r, and the empty line that ends them, into out
// (overwritten). Framing is the server's: the handler's Content-Length and Transfer-Encoding are
// replaced by the length of r.body, except that a HEAD handler may state the length of a body it
// did not produce; a Date is added unless r has one; header names that are not tokens are dropped
// and line breaks and NUL in values become spaces. A "Connection: close" in r sets shape.close.
// Returns whether r.body follows the head on the wire.
bool WriteHead(std::string& out, const Response& r, ReplyShape& shape, std::string_view date);

}  // namespace rw::http::wire
