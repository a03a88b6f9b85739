// Request, Response and the plain-text error reply: plain values, no I/O.
#include <algorithm>
#include <string>

#include "http/http.h"
#include "http/wire.h"

namespace rw::http {

using wire::EqualASCII;

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualASCII(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return EqualASCII(kv.first, name); });
}

void Response::Set(std::string_view name, std::string_view value) {
  // Built before any change: name or value may point into headers (Set("A", Get("B"))).
  std::pair<std::string, std::string> kv{std::string(name), std::string(value)};
  auto first = std::find_if(headers.begin(), headers.end(),
                            [&](const auto& h) { return EqualASCII(h.first, kv.first); });
  if (first == headers.end()) {
    headers.push_back(std::move(kv));
    return;
  }
  *first = std::move(kv);
  headers.erase(std::remove_if(std::next(first), headers.end(),
                               [&](const auto& h) { return EqualASCII(h.first, first->first); }),
                headers.end());
}

void Response::Del(std::string_view name) {
  const std::string key(name);  // name may point into headers
  std::erase_if(headers, [&](const auto& h) { return EqualASCII(h.first, key); });
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualASCII(k, name)) return v;
  }
  return {};
}

void Error(Response& w, int status, std::string_view message) {
  std::string body(message);  // message may be w.body itself
  body.push_back('\n');
  w.Del("Content-Length");
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body = std::move(body);
}

}  // namespace rw::http
