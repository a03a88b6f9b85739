/*
 * Translates between raw bytes and percent-encoded text in one pass each way, appending to the
 * caller's string; only decoding can fail, and it stops at the first bad escape.
 */
#include "text/percent.h"

#include "text/ascii.h"
#include "text/hex.h"

namespace rw::text {

bool AppendPercentDecoded(std::string& out, std::string_view s, Plus plus) {
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus == Plus::Space) {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // Both digits must exist before they are read: in "ab%4" only two bytes are left at i = 2,
      // so it fails with "ab" in out.
      if (s.size() - i < 3) return false;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return true;
}

void AppendPercentEncoded(std::string& out, std::string_view s, std::string_view keep) {
  out.reserve(out.size() + s.size());
  for (const char c : s) {
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || keep.find(c) != keep.npos) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      AppendHexByte(out, b, /*upper=*/true);
    }
  }
}

}  // namespace rw::text
