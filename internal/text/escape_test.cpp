/*
 * Checks the escapes of both styles from two sides: against a table of exact spellings, and by
 * decoding what was written. Literals go back through Unquote, while JSON's escapes are decoded by
 * the test itself, which also holds them to the two lengths they may have.
 */
#include "text/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/ascii.h"
#include "text/text.h"

namespace rw::text {
namespace {

std::string escaped(unsigned char c, const EscapeStyle& style) {
  std::string out = "x";  // what is there already stays
  AppendEscape(out, c, style);
  // EXPECT and not ASSERT, because googletest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_EQ(out[0], 'x');
  return out.substr(1);
}

TEST(AppendEscape, Table) {
  struct Case {
    unsigned char c;
    std::string_view json, literal;
  };
  // The rows of \a and \v are the ones where the styles differ by more than the numeric prefix:
  // JSON has no letters for these two.
  const Case cases[] = {
      {'"', R"(\")", R"(\")"},        {'\\', R"(\\)", R"(\\)"},
      {'\b', R"(\b)", R"(\b)"},       {'\f', R"(\f)", R"(\f)"},
      {'\n', R"(\n)", R"(\n)"},       {'\r', R"(\r)", R"(\r)"},
      {'\t', R"(\t)", R"(\t)"},       {'\a', R"(\u0007)", R"(\a)"},
      {'\v', R"(\u000b)", R"(\v)"},   {0x00, R"(\u0000)", R"(\x00)"},
      {0x01, R"(\u0001)", R"(\x01)"}, {0x1b, R"(\u001b)", R"(\x1b)"},  // lowercase digits
      {0x1f, R"(\u001f)", R"(\x1f)"}, {0x7f, R"(\u007f)", R"(\x7f)"},
  };
  for (const Case& c : cases) {
    // Converted to int so that a failure prints the code; an unsigned char would be streamed as a
    // raw, often invisible character.
    EXPECT_EQ(escaped(c.c, kJSONEscapes), c.json) << int{c.c};
    EXPECT_EQ(escaped(c.c, kLiteralEscapes), c.literal) << int{c.c};
  }
}

// Every ASCII character's escape reads back as that character: a literal's through Unquote, and
// JSON's as one of the escapes that JSON defines.
TEST(AppendEscape, ReadsBackAsTheCharacter) {
  // Index k of one string belongs to index k of the next, so both must keep the same order and
  // length: "n" and the newline are each at 4.
  constexpr std::string_view kJSONLetters = "\"\\bfnrt";
  constexpr std::string_view kJSONMeanings = "\"\\\b\f\n\r\t";
  for (int c = 0; c < 0x80; ++c) {
    const auto b = static_cast<unsigned char>(c);
    const std::string literal = escaped(b, kLiteralEscapes);
    const auto back = Unquote("\"" + literal + "\"");
    ASSERT_TRUE(back.has_value()) << literal;
    EXPECT_EQ(back->text, std::string(1, static_cast<char>(c))) << literal;

    const std::string json = escaped(b, kJSONEscapes);
    ASSERT_GE(json.size(), 2u);
    ASSERT_EQ(json[0], '\\');
    if (json.size() == 2) {
      const auto k = kJSONLetters.find(json[1]);
      ASSERT_NE(k, std::string_view::npos) << json;
      EXPECT_EQ(kJSONMeanings[k], static_cast<char>(c)) << json;
    } else {
      ASSERT_EQ(json.size(), 6u) << json;
      ASSERT_EQ(json[1], 'u') << json;
      int value = 0;
      for (std::size_t i = 2; i < 6; ++i) {
        ASSERT_TRUE(IsHexDigit(json[i]) && !(json[i] >= 'A' && json[i] <= 'F')) << json;
        value = value * 16 + HexValue(json[i]);
      }
      EXPECT_EQ(value, c) << json;
    }
  }
}

}  // namespace
}  // namespace rw::text
