/*
 * Checks path cleaning by itself through CleanPath, then routing through Routes::ServeHTTP, using
 * hand-made requests and no network.
 */
#include "server/routes.h"

#include <gtest/gtest.h>

namespace rw::server {
namespace {

TEST(CleanPath, CanonicalFormKeepsATrailingSlash) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/", "/"},         {"/call", "/call"},      {"//call", "/call"}, {"/hello/", "/hello/"},
      {"/a/./b", "/a/b"}, {"/a/../call", "/call"}, {"/../..", "/"},     {"/a//b//", "/a/b/"},
      {"call", "/call"},  {"/a/.", "/a"},          {"/a/./", "/a/"},    {"//", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Matching is exact and case-sensitive: "/Call" and "/call/" have no handler of their own and fall
// to "/". A path that is not canonical gets a 307 with an empty body, except the empty path, which
// is served as the root. The location is percent-encoded from the plain path, so "a b?" turns into
// "a%20b%3F", while the query is passed on as it came.
TEST(Routes, MatchesExactPathsAndRedirectsToTheCanonicalOne) {
  Routes r;
  r.Handle("/", [](const http::Request&, http::Response& w) { w.body = "root"; });
  r.Handle("/call", [](const http::Request&, http::Response& w) { w.body = "call"; });
  struct Case {
    std::string path, query;
    int status;
    std::string body, location;
  } cases[] = {
      {"/call", "n=1", 200, "call", ""},
      {"/Call", "", 200, "root", ""},
      {"/call/", "", 200, "root", ""},
      {"/anything", "", 200, "root", ""},
      {"", "", 200, "root", ""},
      {"//call", "number=42&x=%20", 307, "", "/call?number=42&x=%20"},
      {"/a/../call", "", 307, "", "/call"},
      {"/x//a b?/", "", 307, "", "/x/a%20b%3F/"},
      {"//$&+,:;=@-._~\"#%\xc3\xa9", "", 307, "", "/$&+,:;=@-._~%22%23%25%C3%A9"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = "GET";
    req.path = c.path;
    req.query = c.query;
    http::Response w;
    r.ServeHTTP(req, w);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(w.Get("Location"), c.location) << c.path;
  }
}

}  // namespace
}  // namespace rw::server
