// Writing the head of a reply: status line, the handler's header fields and the framing.
#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <ostream>  // Beast's status header uses std::ostream without including it
#include <string>

#include "http/wire.h"
#include "text/ascii.h"

namespace rw::http::wire {
namespace {

namespace bhttp = boost::beast::http;

void AppendStatus(std::string& out, int status) {
  out += std::to_string(status);
  out += ' ';
  const auto s = bhttp::int_to_status(static_cast<unsigned>(status));
  // A code Beast has no name for still gets a text: 299 becomes "299 status code 299".
  if (s == bhttp::status::unknown) {
    out += "status code ";
    out += std::to_string(status);
  } else {
    const auto reason = bhttp::obsolete_reason(s);
    out.append(reason.data(), reason.size());
  }
}

void AppendSanitized(std::string& out, std::string_view value) {
  // The length 3 is given because a view made from the literal alone would end before its NUL.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
    out += value;
    return;
  }
  // A line break in a value would let it start a header of its own.
  for (const char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

}  // namespace

std::string StatusText(int status) {
  std::string out;
  AppendStatus(out, status);
  return out;
}

// Replaces out with the head and returns whether the body is to follow it. shape.close is also an
// output: a Connection field with the close token turns it on, and nothing here turns it off.
bool WriteHead(std::string& out, const Response& r, ReplyShape& shape, std::string_view date) {
  const bool bodyless = r.status < 200 || r.status == 204 || r.status == 304;
  bool has_date = false;
  bool has_connection = false;
  std::string_view stated_length;
  for (const auto& [name, value] : r.headers) {
    if (EqualASCII(name, "connection")) {
      has_connection = true;
      if (HasToken(value, "close")) shape.close = true;
    }
  }

  out.clear();
  out += "HTTP/1.1 ";
  AppendStatus(out, r.status);
  out += "\r\n";
  for (const auto& [name, value] : r.headers) {
    // A field whose name is not a valid token is dropped whole, while a bad value is only cleaned
    // of its breaks.
    if (!IsToken(name)) continue;
    if (EqualASCII(name, "content-length")) {
      if (stated_length.empty()) stated_length = value;
      continue;
    }
    // The reply is framed by Content-Length alone, so a handler's Transfer-Encoding would
    // contradict it.
    if (EqualASCII(name, "transfer-encoding")) continue;
    if (EqualASCII(name, "date")) has_date = true;
    out += name;
    out += ": ";
    AppendSanitized(out, value);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += date;
    out += "\r\n";
  }
  if (!bodyless) {
    out += "Content-Length: ";
    const bool digits = !stated_length.empty() &&
                        std::all_of(stated_length.begin(), stated_length.end(), text::IsDigit);
    // A HEAD reply may state the length a GET would have: "5000" with an empty body is sent as
    // 5000. Otherwise the real body size counts, whatever the handler stated.
    if (shape.head && r.body.empty() && digits) {
      out += stated_length;
    } else {
      out += std::to_string(r.body.size());
    }
    out += "\r\n";
  }
  if (!has_connection) {
    if (shape.close) {
      // HTTP/1.1 keeps connections open by default, so only closing needs saying; a 1.0 client has
      // to be told that its connection stays.
      out += "Connection: close\r\n";
    } else if (shape.version == 10) {
      out += "Connection: keep-alive\r\n";
    }
  }
  out += "\r\n";
  return !bodyless && !shape.head;
}

}  // namespace rw::http::wire
