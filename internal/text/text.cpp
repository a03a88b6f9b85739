// UTF-8 decoding, trimming, case-insensitive comparison and quoting. The property look-ups
// (IsSpace, IsPrint, simpleFold) live in the generated unicode_tables.cpp.
#include "text/text.h"

#include <cstdint>
#include <cstring>

#include "text/ascii.h"
#include "text/escape.h"
#include "text/hex.h"

namespace rw::text {
namespace {

// For every lead byte: 0 when it cannot start a multi-byte sequence, else the sequence length in
// the low nibble and, in the high nibble, which range the second byte must fall in (see kSecond).
// Lead bytes C0, C1 and F5..FF never start valid UTF-8.
enum : std::uint8_t {
  kX = 0,      // invalid lead byte or continuation byte
  kS2 = 0x02,  // C2..DF: second byte 80..BF
  kS3 = 0x03,  // E1..EC, EE..EF
  kE0 = 0x13,  // E0: second byte A0..BF (no overlong forms)
  kED = 0x23,  // ED: second byte 80..9F (no surrogates)
  kS4 = 0x04,  // F1..F3
  kF0 = 0x34,  // F0: second byte 90..BF (no overlong forms)
  kF4 = 0x44,  // F4: second byte 80..8F (nothing above U+10FFFF)
};

struct ByteRange {
  std::uint8_t lo, hi;
};
constexpr ByteRange kSecond[] = {
    {0x80, 0xBF}, {0xA0, 0xBF}, {0x80, 0x9F}, {0x90, 0xBF}, {0x80, 0x8F}};

constexpr auto kLead = [] {
  struct Table {
    std::uint8_t v[256];
  } t{};
  for (int b = 0xC2; b <= 0xDF; ++b) t.v[b] = kS2;
  for (int b = 0xE1; b <= 0xEF; ++b) t.v[b] = kS3;
  t.v[0xE0] = kE0;
  t.v[0xED] = kED;
  for (int b = 0xF1; b <= 0xF3; ++b) t.v[b] = kS4;
  t.v[0xF0] = kF0;
  t.v[0xF4] = kF4;
  return t;
}();

inline bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Safe ASCII bytes of a bare log key or value: printable, not space, "=" or a double quote.
constexpr auto kBareASCII = [] {
  struct Table {
    bool v[128];
  } t{};
  for (int b = 0x21; b < 0x7F; ++b) t.v[b] = b != '=' && b != '"';
  return t;
}();

void appendHex(std::string& out, char prefix, std::uint32_t v, int digits) {
  char buf[10];
  buf[0] = '\\';
  buf[1] = prefix;
  for (int i = digits - 1; i >= 0; --i) {
    buf[2 + i] = kHexDigits[v & 0xF];
    v >>= 4;
  }
  out.append(buf, static_cast<std::size_t>(2 + digits));
}

// The character that ends at s[end-1] (end > 0), as DecodeRune would read it from its first byte;
// an invalid byte gives kReplacement with size 1.
Rune decodeLastRune(std::string_view s, std::size_t end) {
  auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && isContinuation(static_cast<unsigned char>(s[start]))) --start;
  Rune r = DecodeRune(s, start);
  if (start + r.size != end) return {kReplacement, 1};
  return r;
}

}  // namespace

Rune DecodeRune(std::string_view s, std::size_t pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::uint8_t x = kLead.v[b0];
  std::size_t n = x & 0x0F;
  if (n == 0) return {kReplacement, 1};
  std::size_t avail = s.size() - pos;
  if (avail < 2) return {kReplacement, 1};
  auto b1 = static_cast<unsigned char>(s[pos + 1]);
  const ByteRange& accept = kSecond[x >> 4];
  if (b1 < accept.lo || b1 > accept.hi) return {kReplacement, 1};
  if (n == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  if (avail < 3) return {kReplacement, 1};
  auto b2 = static_cast<unsigned char>(s[pos + 2]);
  if (!isContinuation(b2)) return {kReplacement, 1};
  if (n == 3) {
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  }
  if (avail < 4) return {kReplacement, 1};
  auto b3 = static_cast<unsigned char>(s[pos + 3]);
  if (!isContinuation(b3)) return {kReplacement, 1};
  return {
      static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)),
      4};
}

std::string_view CutPrefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = 0;
  while (end < max) {
    const std::size_t next = end + DecodeRune(s, end).size;
    if (next > max) break;
    end = next;
  }
  return s.substr(0, end);
}

std::string Bounded(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::string out(CutPrefix(s, max));
  out += kCutMark;
  return out;
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.size == 1) return false;  // a multi-byte lead decodes to at least 2 bytes when valid
    i += r.size;
  }
  return true;
}

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacement;
  char buf[4];
  std::size_t n;
  if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    Rune r = DecodeRune(s, begin);
    // An invalid byte decodes to U+FFFD, which is not a space.
    if (!IsSpace(r.value)) break;
    begin += r.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    Rune r = decodeLastRune(s, end);
    if (!IsSpace(r.value)) break;
    end -= r.size;
  }
  return s.substr(begin, end - begin);
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if ((ca | cb) < 0x80) {
      if (LowerASCII(a[i]) != LowerASCII(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    Rune ra = DecodeRune(a, i);
    Rune rb = DecodeRune(b, j);
    if (ra.value != rb.value && simpleFold(ra.value) != simpleFold(rb.value)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Copy a run of ASCII characters that stay as they are in one go.
      std::size_t j = i;
      while (j < s.size()) {
        auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
        ++j;
      }
      if (j > i) {
        out.append(s.data() + i, j - i);
        i = j;
        continue;
      }
      ++i;
      AppendEscape(out, c, kLiteralEscapes);  // quotes, backslashes, controls and U+007F
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.size == 1) {
      appendHex(out, 'x', c, 2);  // a byte that is not valid UTF-8
    } else if (IsPrint(r.value)) {
      out.append(s.data() + i, r.size);
    } else if (r.value < 0x10000) {
      appendHex(out, 'u', r.value, 4);
    } else {
      appendHex(out, 'U', r.value, 8);
    }
    i += r.size;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace {

// The value of n hexadecimal digits at s[i], or nothing.
std::optional<char32_t> hexAt(std::string_view s, std::size_t i, std::size_t n) {
  if (i + n > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

}  // namespace

std::optional<Unquoted> Unquote(std::string_view s) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  Unquoted out{"", 0};
  for (std::size_t i = 1; i < s.size();) {
    const char c = s[i];
    if (c == '"') {
      out.size = i + 1;
      return out;
    }
    if (c != '\\') {
      out.text.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    constexpr std::string_view kEscapes = "abfnrtv\\\"";
    constexpr std::string_view kMeanings = "\a\b\f\n\r\t\v\\\"";
    if (const auto k = kEscapes.find(e); k != std::string_view::npos) {
      out.text.push_back(kMeanings[k]);
      i += 2;
      continue;
    }
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    const auto v = digits ? hexAt(s, i + 2, digits) : std::nullopt;
    if (!v) return std::nullopt;
    if (e == 'x') {
      out.text.push_back(static_cast<char>(*v));  // a byte, valid UTF-8 or not
    } else {
      AppendUTF8(out.text, *v);
    }
    i += 2 + digits;
  }
  return std::nullopt;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!kBareASCII.v[c]) return true;
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.size == 1 || IsSpace(r.value) || !IsPrint(r.value)) return true;
    i += r.size;
  }
  return false;
}

}  // namespace rw::text
