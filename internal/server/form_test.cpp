#include "server/form.h"

#include <gtest/gtest.h>

namespace rw::server {
namespace {

TEST(ParseURLEncoded, DecodesPairsAndSkipsTheBadOnes) {
  struct Case {
    std::string text;
    Form want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}},
      {"a=1&&a=2&", {{"a", {"1", "2"}}}},
      {"n=Ann+Lee&x=%41%c3%a9", {{"n", {"Ann Lee"}}, {"x", {"A\u00e9"}}}},
      {"flag&=v", {{"flag", {""}}, {"", {"v"}}}},
      {"a=1=2", {{"a", {"1=2"}}}},
      {"k%3D=v%26", {{"k=", {"v&"}}}},
      {"x;y=1&b=2", {{"b", {"2"}}}},
      {"a=%zz&b=%4&c=%&d=ok", {{"d", {"ok"}}}},
      {"%00=%ff", {{std::string("\0", 1), {"\xff"}}}},
  };
  for (const auto& c : cases) {
    Form got;
    ParseURLEncoded(c.text, got);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ParseForm, ReadsTheBodyFirstOnlyForFormPosts) {
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string method, contentType, body;
    bool tooLarge;
    std::vector<std::string> want;  // values of "n"
  } cases[] = {
      {"POST", form, "n=body", false, {"body", "query"}},
      {"PUT",
       "Application/X-WWW-Form-URLEncoded ; charset=utf-8",
       "n=body",
       false,
       {"body", "query"}},
      {"PATCH", form, "n=body&n=2", false, {"body", "2", "query"}},
      {"GET", form, "n=body", false, {"query"}},
      {"post", form, "n=body", false, {"query"}},
      {"POST", "application/json", "n=body", false, {"query"}},
      {"POST", "", "n=body", false, {"query"}},
      {"POST", "multipart/form-data; boundary=x", "n=body", false, {"query"}},
      {"POST", form, "", true, {"query"}},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.query = "n=query";
    if (!c.contentType.empty()) req.headers.emplace_back("content-type", c.contentType);
    req.body = c.body;
    req.body_too_large = c.tooLarge;
    EXPECT_EQ(ParseForm(req)["n"], c.want) << c.method << " " << c.contentType;
  }
}

}  // namespace
}  // namespace rw::server
