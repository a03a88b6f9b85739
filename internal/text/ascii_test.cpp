#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace rw::text {
namespace {

static_assert(IsDigit('7') && IsHexDigit('F') && HexValue('b') == 11 && LowerASCII('Q') == 'q',
              "usable in constant expressions");

// Every byte against the classes written out as lists, so that a wrong bound or a byte above 0x7F
// taken for a letter (char may be signed) shows.
TEST(ASCII, EveryByte) {
  constexpr std::string_view kDigits = "0123456789";
  constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
  constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = kDigits.find(c) != kDigits.npos;
    const auto lower = kLower.find(c), upper = kUpper.find(c);
    const bool alpha = lower != kLower.npos || upper != kUpper.npos;
    EXPECT_EQ(IsDigit(c), digit) << b;
    EXPECT_EQ(IsAlpha(c), alpha) << b;
    EXPECT_EQ(IsAlnum(c), digit || alpha) << b;
    EXPECT_EQ(LowerASCII(c), upper != kUpper.npos ? kLower[upper] : c) << b;

    int want = -1;
    if (c >= '0' && c <= '9') want = b - '0';
    if (c >= 'a' && c <= 'f') want = b - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(HexValue(c), want) << b;
    EXPECT_EQ(IsHexDigit(c), want >= 0) << b;
  }
}

}  // namespace
}  // namespace rw::text
