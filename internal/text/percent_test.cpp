/*
 * Tests both directions of percent-encoding with tables, then the encoder alone against cases read
 * from a JSON file. The encoder's table also serves the decoder, since each expected text has to
 * decode to its input.
 */
#include "text/percent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/files.h"

namespace rw::text {
namespace {

TEST(AppendPercentDecoded, DecodesEscapesAndPlusAsAsked) {
  struct Case {
    std::string in;
    bool ok;
    std::string keep;   // decoded with Plus::Keep (also the partial result on failure)
    std::string space;  // decoded with Plus::Space
  };
  // Rows with a zero byte in the result give the length explicitly, since a string made from a
  // bare literal would end at the first NUL.
  const Case cases[] = {
      {"", true, "", ""},
      {"plain/text", true, "plain/text", "plain/text"},
      {"a+b%20c", true, "a+b c", "a b c"},
      {"%41%62%2f%2F", true, "Ab//", "Ab//"},
      {"%2B+", true, "++", "+ "},
      {"%00%ff%C3%A9", true, std::string("\0\xff\xc3\xa9", 4), std::string("\0\xff\xc3\xa9", 4)},
      {"%25zz", true, "%zz", "%zz"},  // decoded once, not twice
      {"ab%", false, "ab", "ab"},
      {"ab%4", false, "ab", "ab"},
      {"a+%zz", false, "a+", "a "},
      {"%g0", false, "", ""},
      {"%0g", false, "", ""},
  };
  for (const auto& c : cases) {
    for (const Plus plus : {Plus::Keep, Plus::Space}) {
      // Starts non-empty to show that the output is appended, and that a failed call leaves the
      // earlier text in place as well.
      std::string out = "kept:";
      EXPECT_EQ(AppendPercentDecoded(out, c.in, plus), c.ok) << c.in;
      EXPECT_EQ(out, "kept:" + (plus == Plus::Keep ? c.keep : c.space)) << c.in;
    }
  }
}

TEST(AppendPercentEncoded, KeepsUnreservedAndGivenBytesAndEncodesTheRestUpperCase) {
  struct Case {
    std::string in, want, keep;
  };
  // Rows of two values leave keep empty. The last row keeps NUL, so its result is six bytes: a,
  // NUL, b and the three of %FF.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d+e#f/g?h%i", "a%20b%26c%3Dd%2Be%23f%2Fg%3Fh%25i"},
      {"\"'<>", "%22%27%3C%3E"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\0\xff\x80", 3), "%00%FF%80"},  // not UTF-8: encoded as it stands
      {"/a b/c:d?e&f", "/a%20b/c:d%3Fe%26f", "/:"},
      {std::string("a\0b\xff", 4), std::string("a\0b%FF", 6), std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    std::string out = "kept:";
    AppendPercentEncoded(out, c.in, c.keep);
    EXPECT_EQ(out, "kept:" + c.want) << c.in;
    std::string back;
    // This holds because no row has "%" in keep: left bare, it would be read as the start of an
    // escape.
    EXPECT_TRUE(AppendPercentDecoded(back, c.want, Plus::Keep)) << c.in;
    EXPECT_EQ(back, c.in);
  }
}

// The cases shared with the configuration page's copy of this rule
// (internal/server/page/rules.js), whose previews show the URL that opens.
TEST(AppendPercentEncoded, AgreesWithThePagesCases) {
  // A relative path is resolved against the working directory of the test process.
  const std::string text = rw::testing::Slurp(std::filesystem::absolute(RINGWARD_RULE_CASES));
  ASSERT_FALSE(text.empty()) << "cannot read " << RINGWARD_RULE_CASES;
  const auto cases = nlohmann::json::parse(text).at("url_encoded");
  // With an empty list the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string value = c.at("value");
    std::string out;
    // Called without keep, so the shared cases must expect "/" and other reserved bytes to be
    // encoded.
    AppendPercentEncoded(out, value);
    EXPECT_EQ(out, c.at("want").get<std::string>()) << c.dump();
  }
}

}  // namespace
}  // namespace rw::text
