// The table of routes: exact paths plus the catch-all "/", and a 307 redirect for a path that is
// not in canonical form. Routes are registered before serving; ServeHTTP may then run on any
// number of threads at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"

namespace rw::server {

// The canonical form of a request path: rooted, no empty, "." or ".." segments, a trailing slash
// kept.
std::string CleanPath(std::string_view path);

// Threads: Handle from one thread, before serving; ServeHTTP then from any number of threads at
// once, reading the routes without a lock. No route is added once serving has begun.
class Routes {
 public:
  // pattern "/" takes every path that no other pattern matches exactly.
  void Handle(std::string pattern, http::Handler handler);
  void ServeHTTP(const http::Request& req, http::Response& w) const;

 private:
  std::vector<std::pair<std::string, http::Handler>> exact_;  // a handful: a scan is fastest
  http::Handler fallback_;
};

}  // namespace rw::server
