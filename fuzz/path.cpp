// The request target and the table of routes' canonical path. Properties:
// - ParseTarget splits an origin-form target at its first "?" into the path, decoded ("%" and two
//   hexadecimal digits give a byte, "+" stays), and the raw query, and refuses a broken escape;
//   the same target behind "scheme://host" parses the same way;
// - CleanPath gives a rooted path with no empty, "." or ".." segment, keeps a trailing slash, is a
//   fixed point, and leaves a path that is already canonical unchanged;
// - the table of routes hands a canonical path to a handler (the exact route of that path, else
//   "/") and answers any other with 307 to a Location that parses back to the canonical path and
//   the same query, is made of printable ASCII, never starts with "//" (another host), and is then
//   served.
#include <string>

#include "fuzz.h"
#include "http/http.h"
#include "http/wire.h"
#include "server/routes.h"
#include "text/ascii.h"

namespace {

using rw::fuzz::Show;
using rw::text::HexValue;

bool decode(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
    } else if (s.size() - i >= 3 && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

std::vector<std::string_view> segments(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = p.find('/', start);
    out.push_back(p.substr(start, slash == std::string_view::npos ? p.npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Rooted, and no empty, "." or ".." segment (an empty last one is the trailing slash).
bool canonical(std::string_view p) {
  if (!p.starts_with('/')) return false;
  if (p == "/") return true;
  auto segs = segments(p.substr(1));
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const bool last = i + 1 == segs.size();
    if ((segs[i].empty() && !last) || segs[i] == "." || segs[i] == "..") return false;
  }
  return true;
}

void checkClean(const std::string& p) {
  const std::string clean = rw::server::CleanPath(p);
  CHECK(canonical(clean), Show(p) + " gave " + Show(clean));
  CHECK(rw::server::CleanPath(clean) == clean, Show(p) + " gave " + Show(clean));
  if (canonical(p)) CHECK(clean == p, Show(p) + " gave " + Show(clean));
  if (p.ends_with('/') && clean != "/") CHECK(clean.ends_with('/'), Show(p) + " " + Show(clean));
  // The segments left are those of p, in order, once "." and ".." are resolved.
  std::vector<std::string_view> want;
  for (auto seg : segments(p)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!want.empty()) want.pop_back();
    } else {
      want.push_back(seg);
    }
  }
  std::string joined;
  for (auto seg : want) joined += "/" + std::string(seg);
  if (joined.empty()) joined = "/";
  CHECK(clean == joined || clean == joined + "/", Show(p) + " gave " + Show(clean));
}

const char* const kRoutes[] = {"/hello", "/call", "/api/config", "/api/test"};

// Serves req; returns the route reached ("" for a redirect).
std::string serve(const rw::server::Routes& routes, const rw::http::Request& req,
                  rw::http::Response& w) {
  w = {};
  routes.ServeHTTP(req, w);
  return std::string(w.Get("X-Route"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string target(reinterpret_cast<const char*>(data), size);
  checkClean(target);

  std::string path, query;
  const bool ok = rw::http::wire::ParseTarget(target, path, query);
  if (target.starts_with('/')) {
    const std::size_t q = target.find('?');
    std::string want;
    const bool decodes = decode(std::string_view(target).substr(0, q), want);
    CHECK(ok == decodes, Show(target));
    if (ok) {
      CHECK(path == want, Show(target) + " path " + Show(path));
      CHECK(query == (q == std::string::npos ? "" : target.substr(q + 1)), Show(target));
    }
    std::string p2, q2;
    const bool ok2 = rw::http::wire::ParseTarget("http://127.0.0.1:8787" + target, p2, q2);
    CHECK(ok2 == ok && p2 == path && q2 == query, Show(target) + " in absolute form");
  }
  if (!ok) return 0;

  static const rw::server::Routes routes = [] {
    rw::server::Routes r;
    for (const char* route : kRoutes) {
      r.Handle(route, [route](const rw::http::Request&, rw::http::Response& w) {
        w.Set("X-Route", route);
      });
    }
    r.Handle("/", [](const rw::http::Request&, rw::http::Response& w) { w.Set("X-Route", "/"); });
    return r;
  }();

  rw::http::Request req;
  req.method = "GET";
  req.target = target;
  req.path = path;
  req.query = query;
  rw::http::Response w;
  const std::string route = serve(routes, req, w);
  const std::string effective = path.empty() ? "/" : path;
  const std::string clean = rw::server::CleanPath(effective);
  if (clean == effective) {
    std::string want = "/";
    for (const char* r : kRoutes) {
      if (effective == r) want = r;
    }
    CHECK(route == want, Show(target) + " reached " + Show(route));
    return 0;
  }
  CHECK(w.status == 307 && route.empty(), Show(target) + " status " + std::to_string(w.status));
  const std::string location(w.Get("Location"));
  const std::size_t q = location.find('?');
  const std::string_view locPath = std::string_view(location).substr(0, q);
  for (unsigned char c : locPath) CHECK(c > 0x20 && c < 0x7f, Show(location));
  CHECK(locPath.starts_with('/') && !locPath.starts_with("//"), Show(location));
  std::string p2, q2;
  CHECK(rw::http::wire::ParseTarget(location, p2, q2), Show(location));
  CHECK(p2 == clean && q2 == query, Show(target) + " redirected to " + Show(location));
  req.path = p2;
  req.query = q2;
  CHECK(!serve(routes, req, w).empty(), Show(location) + " redirected again");
  return 0;
}
