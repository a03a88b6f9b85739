#include "http/request.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

#include "http/wire.h"
#include "text/ascii.h"

namespace rw::http::wire {
namespace {

namespace bhttp = boost::beast::http;

// A character of a registered name: unreserved or a sub-delimiter ("%" escapes are checked apart).
bool IsNameChar(char c) {
  if (text::IsAlnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Host = uri-host [ ":" port ], where uri-host is a bracketed IP literal, an IPv4 address or a
// registered name (possibly empty) and port is decimal digits (possibly none).
bool ValidHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (const char c : host.substr(1, close - 1)) {
      if (!text::IsHexDigit(c) && c != ':' && c != '.') return false;
    }
    const auto rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    const auto colon = host.find(':');
    const auto name = host.substr(0, colon);
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '%') {
        if (i + 2 >= name.size() || !text::IsHexDigit(name[i + 1]) ||
            !text::IsHexDigit(name[i + 2])) {
          return false;
        }
        i += 2;
      } else if (!IsNameChar(name[i])) {
        return false;
      }
    }
    port = colon == std::string_view::npos ? std::string_view{} : host.substr(colon + 1);
  }
  for (const char c : port) {
    if (!text::IsDigit(c)) return false;
  }
  return true;
}

// Errors of the request itself, as opposed to the peer going away.
bool IsProtocolError(const boost::system::error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

}  // namespace

RequestParser::RequestParser(Request& req, BodyMemory* memory) : req_(req), memory_(memory) {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  body_limit(boost::none);  // the cap is applied in Append, which discards instead of failing
  req_.body.clear();
  req_.body_too_large = false;
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target,
                                    int version, error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value,
                                  error_code& ec) {
  if (header_done_) return;  // trailers of a chunked body are not request headers
  if (count_ == kMaxHeaderFields) {
    ec = bhttp::error::header_limit;
    return;
  }
  auto& h = req_.headers;
  if (count_ < h.size()) {
    h[count_].first.assign(name.data(), name.size());
    h[count_].second.assign(value.data(), value.size());
  } else {
    h.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  ++count_;
}

void RequestParser::on_header_impl(error_code&) {
  req_.headers.resize(count_);
  header_done_ = true;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (!length) return;
  if (*length > kMaxBody) {
    req_.body_too_large = true;
  } else if (*length <= kSmallBody) {
    req_.body.reserve(static_cast<std::size_t>(*length));
  }
}

std::size_t RequestParser::on_body_impl(string_view s, error_code& ec) {
  if (!Append(s)) ec = boost::asio::error::timed_out;
  return s.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view s, error_code& ec) {
  if (!Append(s)) ec = boost::asio::error::timed_out;
  return s.size();
}

bool RequestParser::Append(string_view s) {
  if (req_.body_too_large) return true;
  auto& body = req_.body;
  if (s.size() > kMaxBody - body.size()) {
    req_.body_too_large = true;
    std::string().swap(body);
    return true;
  }
  const std::size_t need = body.size() + s.size();
  if (need > allowed_ && memory_) {
    // The announced length at once; a chunked body by doubling, so that it asks a few times only.
    const auto length = content_length();
    std::size_t want = length ? static_cast<std::size_t>(*length) : 2 * allowed_;
    want = std::min(std::max(want, need), kMaxBody);
    if (!memory_->Reserve(want)) return false;
    allowed_ = want;
    body.reserve(want);
  }
  body.append(s.data(), s.size());
  return true;
}

int CheckHead(const Request& req, int version) {
  int hosts = 0;
  bool chunked = false;     // the last coding seen so far is "chunked"
  bool has_coding = false;  // a Transfer-Encoding field names at least one coding
  int status = 0;
  for (const auto& [name, value] : req.headers) {
    if (EqualASCII(name, "host")) {
      if (++hosts > 1 || !ValidHost(value)) return 400;
    } else if (EqualASCII(name, "transfer-encoding")) {
      if (version < 11) return 400;
      std::string_view list = value;
      while (!list.empty()) {
        const auto coding = PopItem(list);
        if (coding.empty()) continue;
        if (chunked) return 400;  // "chunked" must come last, and once
        has_coding = true;
        chunked = EqualASCII(coding, "chunked");
        if (!chunked) status = 501;  // a coding this server does not undo
      }
      if (!has_coding) return 400;
    }
  }
  if (has_coding && !chunked) return 400;
  return status;
}

int RefusalFor(const boost::system::error_code& ec, std::string_view unparsed) {
  if (ec == bhttp::error::header_limit) return 431;
  if (!IsProtocolError(ec)) return 0;
  if (ec == bhttp::error::bad_version) {
    // The parser fails a malformed version and one other than 1.0 and 1.1 alike; only the second,
    // on a request line that ends in CRLF, earns a 505.
    const auto lf = unparsed.find('\n');
    if (lf == std::string_view::npos || lf == 0 || unparsed[lf - 1] != '\r') return 400;
    const auto line = unparsed.substr(0, lf - 1);
    const auto v = line.substr(line.rfind(' ') + 1);
    if (v.size() == 8 && v.starts_with("HTTP/") && text::IsDigit(v[5]) && v[6] == '.' &&
        text::IsDigit(v[7])) {
      return 505;
    }
  }
  return 400;
}

}  // namespace rw::http::wire
