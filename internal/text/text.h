// Unicode text helpers on UTF-8 byte strings: decoding, the White_Space property, dashes, simple
// case folding, printability, and the double-quoted literal form used by log lines and error texts.
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rw::text {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;  // kReplacement, with size 1, for a byte that does not start valid UTF-8
  std::size_t size;
};

// Decodes the character starting at s[pos] (pos < s.size()). Overlong forms, surrogates and code
// points above U+10FFFF are invalid.
Rune DecodeRune(std::string_view s, std::size_t pos);
bool ValidUTF8(std::string_view s);
void AppendUTF8(std::string& out, char32_t r);

// The Unicode White_Space property.
bool IsSpace(char32_t r);
// Dashes: the general category Pd (Dash_Punctuation) and U+2212 MINUS SIGN.
bool IsDash(char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);
// Simple case folding (CaseFolding.txt, statuses C and S); r itself when it has no folding.
char32_t simpleFold(char32_t r);

// s without leading and trailing White_Space characters.
std::string_view TrimSpace(std::string_view s);
// Whether a and b are equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// s as a double-quoted literal: \" and \\, \a \b \f \n \r \t \v, \xhh for other controls, U+007F
// and bytes that are not valid UTF-8, \uhhhh or \Uhhhhhhhh for other characters that are not
// printable; printable characters unchanged.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);
// The text that a literal of Quote's form (first character '"') stands for, and how many bytes of
// s the literal takes; nothing when s does not begin with a whole literal of that form.
struct Unquoted {
  std::string text;
  std::size_t size;
};
std::optional<Unquoted> Unquote(std::string_view s);

// Shown in place of what was cut off a text (U+2026).
inline constexpr std::string_view kCutMark = "\xE2\x80\xA6";

// The longest prefix of s of at most max bytes that ends on a character boundary: a valid UTF-8
// sequence is never split (a byte that is not part of one counts as a character of its own).
std::string_view CutPrefix(std::string_view s, std::size_t max);

// s itself when it holds at most max bytes, else CutPrefix(s, max) followed by kCutMark.
std::string Bounded(std::string_view s, std::size_t max);

// Whether a key or value of a log line must be quoted: empty, or holding a space, "=", a double
// quote, a control character, invalid UTF-8, a non-ASCII space or another character that is not
// printable. A backslash alone needs no quoting.
bool NeedsQuoting(std::string_view s);

}  // namespace rw::text
