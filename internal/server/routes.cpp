/*
 * Routes requests by exact path once the path is canonical, and redirects the others to their
 * canonical form with the query kept. Handle fills the table that ServeHTTP scans.
 */
#include "server/routes.h"

#include <vector>

#include "text/percent.h"

namespace rw::server {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // The <= allows a last, empty segment after a closing slash; pos then passes the size and the
  // loop ends.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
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
  // The loop above writes no closing slash, so it is put back here: "/a//b/" gives "/a/b/". An
  // empty path gives "/".
  if (out.empty() || (path.ends_with('/') && !segments.empty())) out += '/';
  return out;
}

void Routes::Handle(std::string pattern, http::Handler handler) {
  if (pattern == "/") {
    fallback_ = std::move(handler);
  } else {
    exact_.emplace_back(std::move(pattern), std::move(handler));
  }
}

void Routes::ServeHTTP(const http::Request& req, http::Response& w) const {
  const std::string_view path = req.path.empty() ? std::string_view("/") : req.path;
  if (std::string clean = CleanPath(path); clean != path) {
    // Besides the unreserved bytes, a path may hold these as they are.
    std::string location;
    text::AppendPercentEncoded(location, clean, "$&+,/:;=@");
    if (!req.query.empty()) location += "?" + req.query;
    w.status = 307;
    w.Set("Location", location);
    return;
  }
  // The scan runs in order of registration, so of two equal patterns the first wins, whereas a
  // second "/" replaces the fallback.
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
