#include "text/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace rw::text {
namespace {

using namespace std::string_literals;

std::string Hex(char32_t r) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  return buf;
}

std::string U8(char32_t r) {
  std::string s;
  AppendUTF8(s, r);
  return s;
}

// --- Decoding -------------------------------------------------------------------------------

struct DecodeCase {
  std::string in;
  char32_t value;
  std::size_t size;
};

TEST(DecodeRune, Table) {
  const DecodeCase cases[] = {
      {"a", U'a', 1},
      {"\x00"s, 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc3\xa9", 0xE9, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Invalid: each gives U+FFFD with size 1.
      {"\x80", kReplacement, 1},  // lone continuation byte
      {"\xbf", kReplacement, 1},
      {"\xc0\x80", kReplacement, 1},          // overlong NUL
      {"\xc1\xbf", kReplacement, 1},          // overlong
      {"\xe0\x80\x80", kReplacement, 1},      // overlong
      {"\xe0\x9f\xbf", kReplacement, 1},      // overlong U+07FF
      {"\xf0\x80\x80\x80", kReplacement, 1},  // overlong
      {"\xf0\x8f\xbf\xbf", kReplacement, 1},  // overlong U+FFFF
      {"\xed\xa0\x80", kReplacement, 1},      // surrogate U+D800
      {"\xed\xbf\xbf", kReplacement, 1},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", kReplacement, 1},  // U+110000
      {"\xf5\x80\x80\x80", kReplacement, 1},
      {"\xf8\x88\x80\x80\x80", kReplacement, 1},
      {"\xff", kReplacement, 1},
      {"\xfe", kReplacement, 1},
      {"\xc3", kReplacement, 1},  // cut short
      {"\xe2\x82", kReplacement, 1},
      {"\xf0\x9f\x98", kReplacement, 1},
      {"\xc3\x28", kReplacement, 1},  // bad continuation
      {"\xe2\x28\xa1", kReplacement, 1},
      {"\xe2\x82\x28", kReplacement, 1},
      {"\xf0\x9f\x98\x28", kReplacement, 1},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.value, c.value) << Quote(c.in);
    EXPECT_EQ(r.size, c.size) << Quote(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.value != kReplacement || c.size == 3) << Quote(c.in);
  }
}

TEST(DecodeRune, AtPosition) {
  std::string s = "a\xc3\xa9z";
  EXPECT_EQ(DecodeRune(s, 1).value, 0xE9u);
  EXPECT_EQ(DecodeRune(s, 1).size, 2u);
  EXPECT_EQ(DecodeRune(s, 2).value, kReplacement);
  EXPECT_EQ(DecodeRune(s, 3).value, U'z');
}

// Every scalar value encodes as the reference encoding and decodes back; every surrogate and value
// above U+10FFFF encodes as U+FFFD.
TEST(UTF8, RoundTripEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    std::string s = U8(c);
    if (c >= 0xD800 && c <= 0xDFFF) {
      ASSERT_EQ(s, "\xef\xbf\xbd") << Hex(c);
      // The three-byte form of the surrogate itself is invalid.
      std::string raw{static_cast<char>(0xE0 | (c >> 12)),
                      static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (c & 0x3F))};
      ASSERT_EQ(DecodeRune(raw, 0).size, 1u);
      ASSERT_FALSE(ValidUTF8(raw));
      continue;
    }
    std::size_t want = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    ASSERT_EQ(s.size(), want) << Hex(c);
    Rune r = DecodeRune(s, 0);
    ASSERT_EQ(r.value, c);
    ASSERT_EQ(r.size, want);
    ASSERT_TRUE(ValidUTF8(s));
  }
  EXPECT_EQ(U8(0x110000), "\xef\xbf\xbd");
  EXPECT_EQ(U8(0xFFFFFFFF), "\xef\xbf\xbd");
}

TEST(UTF8, ValidLongTexts) {
  std::string ascii(1000, 'x');
  EXPECT_TRUE(ValidUTF8(ascii));
  EXPECT_TRUE(ValidUTF8(""));
  ascii[997] = '\x80';
  EXPECT_FALSE(ValidUTF8(ascii));
  ascii[997] = 'x';
  ascii += "\xc3";
  EXPECT_FALSE(ValidUTF8(ascii));
  EXPECT_TRUE(
      ValidUTF8("12345678\xc3\xa9"
                "12345678\xf0\x9f\x98\x80"));
  EXPECT_FALSE(
      ValidUTF8("12345678\xed\xa0\x80"
                "12345678"));
}

// --- Properties against ICU (same Unicode version) -----------------------------------------------

TEST(Properties, MatchICUForEveryCodePoint) {
  ASSERT_STREQ(U_UNICODE_VERSION, "15.0") << "ICU's Unicode version differs from the tables'";
  const std::uint32_t printMask =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  int foldDiff = 0, spaceDiff = 0, dashDiff = 0, printDiff = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    auto r = static_cast<char32_t>(c);
    char32_t wantFold = static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    if (simpleFold(r) != wantFold && foldDiff++ < 10) {
      ADD_FAILURE() << "simpleFold(" << Hex(r) << ") = " << Hex(simpleFold(r)) << ", ICU "
                    << Hex(wantFold);
    }
    bool wantSpace = u_isUWhiteSpace(c) != 0;
    if (IsSpace(r) != wantSpace && spaceDiff++ < 10) {
      ADD_FAILURE() << "IsSpace(" << Hex(r) << ") = " << IsSpace(r);
    }
    bool wantDash = u_charType(c) == U_DASH_PUNCTUATION || c == 0x2212;
    if (IsDash(r) != wantDash && dashDiff++ < 10) {
      ADD_FAILURE() << "IsDash(" << Hex(r) << ") = " << IsDash(r);
    }
    bool wantPrint = (U_GET_GC_MASK(c) & printMask) != 0 || c == 0x20;
    if (IsPrint(r) != wantPrint && printDiff++ < 10) {
      ADD_FAILURE() << "IsPrint(" << Hex(r) << ") = " << IsPrint(r);
    }
  }
  EXPECT_EQ(foldDiff, 0);
  EXPECT_EQ(spaceDiff, 0);
  EXPECT_EQ(dashDiff, 0);
  EXPECT_EQ(printDiff, 0);
}

TEST(Properties, OutOfRange) {
  for (char32_t r : {char32_t{0x110000}, char32_t{0x7FFFFFFF}, char32_t{0xFFFFFFFF}}) {
    EXPECT_FALSE(IsSpace(r));
    EXPECT_FALSE(IsDash(r));
    EXPECT_FALSE(IsPrint(r));
    EXPECT_EQ(simpleFold(r), r);
  }
}

TEST(Properties, Examples) {
  EXPECT_EQ(simpleFold(U'A'), U'a');
  EXPECT_EQ(simpleFold(U'a'), U'a');
  EXPECT_EQ(simpleFold(0x212A), U'k');     // Kelvin sign
  EXPECT_EQ(simpleFold(0x00DF), 0x00DFu);  // sharp s folds to itself (ss is status F)
  EXPECT_EQ(simpleFold(0x1E9E), 0x00DFu);  // capital sharp s, status S
  EXPECT_EQ(simpleFold(0x03C2), 0x03C3u);  // final sigma
  EXPECT_EQ(simpleFold(0x0130), 0x0130u);  // dotted capital I: only T and F mappings
  EXPECT_EQ(simpleFold(0x0101), 0x0101u);  // between two folding capitals
  EXPECT_EQ(simpleFold(0x0100), 0x0101u);
  EXPECT_EQ(simpleFold(0x10400), 0x10428u);  // Deseret
  EXPECT_EQ(simpleFold(0x1E921), 0x1E943u);  // Adlam

  for (char32_t r : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsSpace(r)) << Hex(r);
  }
  for (char32_t r : {0x08, 0x0E, 0x1C, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x7F}) {
    EXPECT_FALSE(IsSpace(r)) << Hex(r);
  }

  // Hyphen-minus, Armenian hyphen, hyphen, em dash, minus sign, fullwidth hyphen-minus, Yezidi
  // hyphenation mark.
  for (char32_t r : {0x2D, 0x58A, 0x2010, 0x2014, 0x2212, 0xFF0D, 0x10EAD}) {
    EXPECT_TRUE(IsDash(r)) << Hex(r);
  }
  // Look-alikes outside Pd: soft hyphen (Cf), "_", "~", "/", tilde operator, hyphen bullet (Po),
  // superscript and subscript minus, heavy minus sign.
  for (char32_t r : {0xAD, 0x5F, 0x7E, 0x2F, 0x223C, 0x2043, 0x207B, 0x208B, 0x2796}) {
    EXPECT_FALSE(IsDash(r)) << Hex(r);
  }

  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(U'~'));
  EXPECT_TRUE(IsPrint(0xE9));
  EXPECT_TRUE(IsPrint(0xFFFD));
  EXPECT_TRUE(IsPrint(0x1F600));
  EXPECT_TRUE(IsPrint(0x4E00));   // CJK range from a First/Last pair
  EXPECT_TRUE(IsPrint(0x20000));  // CJK extension B
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0x85));
  EXPECT_FALSE(IsPrint(0xA0));  // no-break space
  EXPECT_FALSE(IsPrint(0xAD));  // soft hyphen, Cf
  EXPECT_FALSE(IsPrint(0x3000));
  EXPECT_FALSE(IsPrint(0x2028));
  EXPECT_FALSE(IsPrint(0x200B));
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_FALSE(IsPrint(0xE000));  // private use
  EXPECT_FALSE(IsPrint(0x0378));  // unassigned
  EXPECT_FALSE(IsPrint(0xFFFF));
}

// --- TrimSpace, EqualFold
// -------------------------------------------------------------------------

TEST(TrimSpace, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"ringing", "ringing"},
      {"  ringing\t\n", "ringing"},
      {"\v\f\rin bound\r", "in bound"},
      {"\u00a0answered\u3000", "answered"},
      {"\u2000\u200a\u2028\u2029\u202f\u205f\u1680x\u0085", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not White_Space
      {"\xa0x\xa0", "\xa0x\xa0"},          // lone bytes of U+00A0 are not space
      {" \xc2 ", "\xc2"},
      {" \xff\xa0 ", "\xff\xa0"},
      {" \xe3\x80 ", "\xe3\x80"},  // U+3000 cut short
      {"\u00e9 ", "\u00e9"},
      {" \U0001f600 ", "\U0001f600"},
      {"\u3000", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(TrimSpace(in), want) << Quote(in);
  }
}

TEST(EqualFold, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"ringing", "RINGING", true},
      {"Inbound", "inBOUND", true},
      {"inbound", "inbound ", false},
      {"inbound", "outbound", false},
      {"a", "", false},
      {"k", "\u212a", true},  // Kelvin sign
      {"K", "\u212a", true},
      {"\u00df", "ss", false},  // never one to two
      {"\u00df", "\u1e9e", true},
      {"\u03c3", "\u03a3", true},
      {"\u03c2", "\u03a3", true},  // final sigma folds to sigma
      {"\u00e9t\u00e9", "\u00c9T\u00c9", true},
      {"\U00010428", "\U00010400", true},
      {"\u0131", "i", false},  // dotless i: only a T mapping
      {"\u0130", "i", false},
      {"[", "{", false},  // not 'A'..'Z' + 32
      {"@", "`", false},
      {"\xff", "\xfe", true},  // both invalid: U+FFFD
      {"\xff", "\ufffd", true},
      {"\xff", "x", false},
      {"a\xe2\x82", "A\xe2\x82", true},
      {"https://Example.COM", "https://example.com", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " " << Quote(c.a);
  }
}

// --- CutPrefix, Bounded
// --------------------------------------------------------------------------

TEST(CutPrefix, NeverSplitsACharacter) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\u00e9", 3, "ab"},  // é takes bytes 3 and 4
      {"ab\u00e9", 4, "ab\u00e9"},
      {"a\u4e2d\u4e2d", 5, "a\u4e2d"},  // the second character would end at byte 7
      {"\U0001f600x", 3, ""},
      {"\U0001f600x", 4, "\U0001f600"},
      {"a\xff\xfe\xfd", 3, "a\xff\xfe"},  // invalid bytes count one by one
      {"a\xe2\x82"
       "b",
       2, "a\xe2"},  // so does a sequence cut short
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutPrefix(c.in, c.max), c.want) << Quote(c.in) << " " << c.max;
  }
}

TEST(Bounded, MarksWhatWasCut) {
  EXPECT_EQ(Bounded("abc", 3), "abc");
  EXPECT_EQ(Bounded("abcd", 3), "abc\u2026");
  EXPECT_EQ(Bounded("ab\u00e9", 3), "ab\u2026");
  const std::string big(10 << 20, '\x01');
  const std::string cut = Bounded(big, 256);
  EXPECT_EQ(cut, std::string(256, '\x01') + "\u2026");
}

// --- Quote, NeedsQuoting
// --------------------------------------------------------------------------

TEST(Quote, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"with space", R"("with space")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\Users\x)", R"("C:\\Users\\x")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x01\x1b\x1f"s, R"("\x00\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3(", R"("a\xc3(")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate: three invalid bytes
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\u00e9\u4e2d\U0001f600", "\"\u00e9\u4e2d\U0001f600\""},
      {"\ufffd", "\"\ufffd\""},  // a real U+FFFD is printable
      {"\u0085", R"("\u0085")"},
      {"\u009f", R"("\u009f")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u2028", R"("\u2028")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\uffff", R"("\uffff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"exec action \"a\tb\"", R"("exec action \"a\tb\"")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Quote(in), want) << want;
  }
  std::string out = "x=";
  AppendQuoted(out, "a b");
  EXPECT_EQ(out, R"(x="a b")");
}

TEST(NeedsQuoting, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", false},
      {"0.1.9", false},
      {"127.0.0.1:8787", false},
      {R"(C:\Users\user\AppData\Roaming\orbelo-connector\config.json)", false},
      {"\\", false},
      {"http://127.0.0.1:8787/", false},
      {"[exec]", false},
      {"map[]", false},
      {"a b", true},
      {"a=b", true},
      {"=", true},
      {"a\"b", true},
      {"a\tb", true},
      {"a\nb", true},
      {"\x01", true},
      {"a\x7f", true},
      {"\xff", true},
      {"\xc3", true},
      {"\u00e9t\u00e9", false},
      {"\U0001f600", false},
      {"\ufffd", false},
      {"a\u00a0b", true},  // NBSP
      {"a\u3000b", true},
      {"a\u0085b", true},
      {"a\u200bb", true},  // Cf
      {"a\u00adb", true},
      {"a\ue000b", true},
      {"~!@#$%^&*()_+{}|:<>?,./;'[]-`", false},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NeedsQuoting(in), want) << Quote(in);
  }
}

// Quoting never leaves a byte that is not printable ASCII or a printable non-ASCII character, and
// the result is always valid UTF-8.
TEST(Quote, EveryByteAndCodePoint) {
  for (int b = 0; b < 256; ++b) {
    std::string s(1, static_cast<char>(b));
    std::string q = Quote(s);
    EXPECT_TRUE(ValidUTF8(q)) << b;
    bool bare = b >= 0x20 && b < 0x7F && b != '"' && b != '\\';
    EXPECT_EQ(q.size() == 3, bare) << b;
  }
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s = U8(c);
    std::string q = Quote(s);
    ASSERT_TRUE(ValidUTF8(q));
    if (IsPrint(c)) {
      ASSERT_EQ(q, "\"" + s + "\"");
      ASSERT_EQ(NeedsQuoting(s), IsSpace(c));
    } else {
      ASSERT_EQ(q[1], '\\');
      ASSERT_EQ(q.size(), c < 0x10000 ? 8u : 12u);
      ASSERT_TRUE(NeedsQuoting(s));
    }
  }
}

// Unquote gives back what Quote was given, every byte and code point included, and says how much
// of a longer text the literal took; a text that is not a whole literal gives nothing.
TEST(Unquote, UndoesQuote) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (char32_t c = 0x80; c <= 0x10FFFF; c += 97) {
    if (c < 0xD800 || c > 0xDFFF) all += U8(c);
  }
  for (const std::string& s :
       {std::string(), std::string("plain"), std::string("a \"b\" \\ c"), all}) {
    const std::string q = Quote(s);
    const auto u = Unquote(q + " rest=1");
    ASSERT_TRUE(u) << q;
    EXPECT_EQ(u->text, s);
    EXPECT_EQ(u->size, q.size());
  }
  for (const std::string_view bad :
       {"", "x\"a\"", "\"open", "\"a\\\"", "\"\\q\"", "\"\\x4\"", "\"\\u12g4\""}) {
    EXPECT_FALSE(Unquote(bad)) << bad;
  }
}

}  // namespace
}  // namespace rw::text
