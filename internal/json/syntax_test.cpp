#include "json/syntax.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "json/json.h"
#include "testing/files.h"

namespace rw::json {
namespace {

std::string messageOf(std::string_view text, bool whole) {
  std::optional<Error> e = syntaxError(text, whole);
  return e ? e->message : "(valid)";
}

struct Case {
  std::string input;
  bool whole;
  std::string want;
};

// The messages come from the text alone: no parser is involved here, so no library's wording can
// reach them.
TEST(SyntaxTest, NamesTheFaultFromTheTextAlone) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const Case cases[] = {
      // Valid by our rules, beyond what nlohmann/json takes as it is.
      {"{\"\xFF\":\"\\ud800\",\"n\":[1e999,-0.5E-7,0]}", true, "(valid)"},
      {" \t\r\n" + deep + " \t\r\n", true, "(valid)"},
      {R"({"a":1} trailing)", false, "(valid)"},
      {"12x", false, "(valid)"},
      // What was being read at the offending byte.
      {"\fnull", true, R"(invalid character '\f' looking for beginning of value at offset 0)"},
      {"[,1]", true, "invalid character ',' looking for beginning of value at offset 1"},
      {R"({"a":})", true, "invalid character '}' looking for beginning of value at offset 5"},
      {"[{]", true, "invalid character ']' looking for beginning of object key string at offset 2"},
      {R"({"a":1,"b"})", true, "invalid character '}' after object key at offset 10"},
      {R"({"a":[1}})", true, "invalid character '}' after array element at offset 7"},
      {R"({"a":1])", true, "invalid character ']' after object key:value pair at offset 6"},
      {"[[]]]", true, "invalid character ']' after top-level value at offset 4"},
      {"[1 2]", false, "invalid character '2' after array element at offset 3"},
      {R"(["\u12g4"])", true, "invalid character 'g' in string literal at offset 6"},
      {"[\"a\x01\"]", true, R"(invalid character '\x01' in string literal at offset 3)"},
      {"[1.5e+]", true, "invalid character ']' in numeric literal at offset 6"},
      {"[-01]", true, "invalid character '1' after array element at offset 3"},
      {"[fals]", true, "invalid character ']' in literal at offset 5"},
      // A whole token is read before it is found out of place; a malformed one is named where it
      // breaks.
      {"[1 true]", true, "invalid character 't' after array element at offset 3"},
      {"[1 tx]", true, "invalid character 'x' in literal at offset 4"},
      {R"({"a":1 "b\x"})", true, R"(invalid character 'x' in string literal at offset 10)"},
      {R"({"a"-})", true, "invalid character '}' in numeric literal at offset 5"},
      {"{1:2}", true,
       "invalid character '1' looking for beginning of object key string at offset 1"},
      {"{1.:2}", true, "invalid character ':' in numeric literal at offset 3"},
      {R"({} "ab")", true, R"(invalid character '"' after top-level value at offset 3)"},
      {R"({} "ab)", true, "unexpected end of JSON input"},
      // Cut short, and empty.
      {"[\"\\u00", true, "unexpected end of JSON input"},
      {std::string(100'000, '['), true, "unexpected end of JSON input"},
      {R"({"a")", false, "unexpected EOF"},
      {"-", false, "unexpected EOF"},
      {" \r\n", false, "EOF"},
      {"", true, "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messageOf(c.input, c.whole), c.want) << c.input.substr(0, 40);
  }
}

// The JSONTestSuite corpus: y_ files are valid JSON, n_ files are not. Every refusal of the reader
// carries the scan's message, so the parser's view and ours agree on each file.
TEST(SyntaxTest, AgreesWithTheCorpusAndTheReader) {
  if (!std::filesystem::is_directory(RINGWARD_JSONTESTSUITE)) {
    GTEST_SKIP() << "no JSONTestSuite corpus at " << RINGWARD_JSONTESTSUITE;
  }
  struct Any {};
  static const Fields<Any> fields{};
  for (const auto& entry : std::filesystem::directory_iterator(RINGWARD_JSONTESTSUITE)) {
    const std::string name = entry.path().filename().string();
    const std::string text = rw::testing::Slurp(entry.path());

    if (name.starts_with("y_")) {
      EXPECT_EQ(messageOf(text, true), "(valid)") << name;
      EXPECT_EQ(messageOf(text, false), "(valid)") << name;
    } else if (name.starts_with("n_")) {
      EXPECT_NE(messageOf(text, true), "(valid)") << name;
    }
    Result<Any> read = Read(text, fields);
    if (!read && !read.error().message.starts_with("wrong type")) {
      EXPECT_EQ(read.error().message, messageOf(text, true)) << name;
    }
  }
}

}  // namespace
}  // namespace rw::json
