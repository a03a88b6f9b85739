/*
 * Runs url-encoded text through the parsers and compares the results. Two tables pin down how
 * pairs are split and decoded, and when a request's body counts. The report tests then use the
 * unbounded Form as the reference for the bounded ReportForm: both read the same text, and must
 * agree on the call's keys, on the total of values and on the log line.
 */
#include "server/form.h"

#include <gtest/gtest.h>

#include <chrono>

#include "log/log.h"

namespace rw::server {
namespace {

// Splitting comes before decoding, so an escaped separator stays data: "k%3D=v%26" gives key "k="
// with value "v&". A bad escape on either side drops that pair alone.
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

// The method is matched by exact case, so "post" leaves the body unread, while the media type
// ignores case and anything from ";" on.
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

// Whatever the form's size, the report keeps the first values of the call's keys whole and lists
// in the log exactly what the whole form would show there.
TEST(ParseReport, KeepsWhatTheCallAndTheLogNeedOfAFormOfAnySize) {
  std::string many;
  for (int i = 0; i < 200; ++i)
    many += "k" + std::to_string(199 - i) + "=" + std::to_string(i) + "&";
  const std::string big(300, 'x');
  // In the third text "zz", "number" and k199 to k170 fill the 32 places; k169 then pushes out
  // "zz", the last key in order.
  const std::string cases[] = {
      "number=1&name=Ann",
      many + "number=06&name=" + big + "&direction=out&state=ans&number=2",
      "zz=1&number=3&" + many + "a=first&a=second&name=%2B",
      std::string(1, 'a') + "&" + many + "name=z&&number=",
      "state=" + std::string(40, '&') + "&direction=in",
  };
  for (const auto& text : cases) {
    Form whole;
    ParseURLEncoded(text, whole);
    ReportForm report;
    ParseURLEncoded(text, report);
    for (const char* key : {"number", "name", "direction", "state", "k5", "a"}) {
      // FirstValue on a report reads only firsts, so "k5" and "a" come back empty even when they
      // are listed.
      const bool call = std::string_view(key).size() > 2;
      EXPECT_EQ(FirstValue(report, key), call ? FirstValue(whole, key) : "")
          << key << " in " << text;
    }
    EXPECT_LE(report.listedValues, ReportForm::kListed);
    std::size_t values = 0;
    for (const auto& [k, v] : whole) values += v.size();
    // Once the list is full, each further value raises more by one, whether it is dropped or
    // displaces a listed one, so the sum stays exact.
    EXPECT_EQ(report.listedValues + report.more, values) << text;
    const auto time = std::chrono::system_clock::time_point();
    EXPECT_EQ(log::FormatLine(time, log::Level::Info, "m", {{"fields", log::CutMap{&whole}}}),
              log::FormatLine(time, log::Level::Info, "m",
                              {{"fields", log::CutMap{&report.listed, report.more}}}))
        << text;
  }
}

// A form of a million empty pairs: what stays is as small as a short form.
TEST(ParseReport, AHugeFormKeepsNoMoreThanAShortOne) {
  http::Request req;
  req.method = "POST";
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body.reserve(10 * 1024 * 1024);
  while (req.body.size() + 2 <= 2 * 1024 * 1024) req.body += "a&";
  req.query = "number=42";
  const ReportForm form = ParseReport(req);
  EXPECT_EQ(form.listed.size(), 1u);
  EXPECT_EQ(form.listedValues, ReportForm::kListed);
  // The body gives 1048576 values of "a" and the query one more: 1048577 - 32 = 1048545. "number"
  // sorts after "a", so it is counted here but still kept in firsts.
  EXPECT_EQ(form.more, 1024 * 1024 + 1 - ReportForm::kListed);
  EXPECT_EQ(FirstValue(form, "number"), "42");
}

}  // namespace
}  // namespace rw::server
