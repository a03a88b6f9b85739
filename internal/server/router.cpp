/*
 * Sends a request to the handler registered for its exact path, else to the fallback, else answers
 * 404. Before any lookup, a path that CleanPath would change is answered with a redirect to its
 * clean form, so handlers see canonical paths.
 */
#include "server/router.h"

#include <vector>

namespace rw::server {
namespace {

bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Other bytes become % and two hexadecimal digits: a space gives %20, and a question mark gives
// %3F, which would otherwise start the query. The bytes are unsigned so that c >> 4 stays within
// kHex.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (keepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // At the root there is nothing to remove, so "/../x" becomes "/x".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  // "/a/./b/../c/" gives "/a/c/", its slash kept, while "/a/.." leaves no segments and gives "/".
  if (out.empty() || (path.ends_with('/') && !segments.empty())) out += '/';
  return out;
}

void Router::Handle(std::string pattern, http::Handler handler) {
  if (pattern == "/") {
    fallback_ = std::move(handler);
  } else {
    exact_.emplace_back(std::move(pattern), std::move(handler));
  }
}

void Router::ServeHTTP(const http::Request& req, http::Response& w) const {
  const std::string_view path = req.path.empty() ? std::string_view("/") : req.path;
  if (std::string clean = CleanPath(path); clean != path) {
    std::string location = escapePath(clean);
    if (!req.query.empty()) location += "?" + req.query;
    // 307 makes the client repeat the same method and body at the new address.
    w.status = 307;
    w.Set("Location", location);
    return;
  }
  for (const auto& [pattern, handler] : exact_) {
    if (pattern == path) return handler(req, w);
  }
  if (fallback_) {
    fallback_(req, w);
  } else {
    http::Error(w, 404, "404 page not found");
  }
}

}  // namespace rw::server
