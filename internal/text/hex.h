// Hexadecimal digits, for the encodings that write bytes as two of them: JSON's and the log's
// \u escapes, percent-encoding, digests and secrets. Pure functions; any thread may call them.
#pragma once

#include <span>
#include <string>

namespace rw::text {

inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Appends the two digits of b, high first.
inline void AppendHexByte(std::string& out, unsigned char b, bool upper = false) {
  const char* digits = upper ? kUpperHexDigits : kHexDigits;
  out += digits[b >> 4];
  out += digits[b & 0xF];
}

// bytes as lowercase hexadecimal, two digits a byte.
inline std::string Hex(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const unsigned char b : bytes) AppendHexByte(out, b);
  return out;
}

}  // namespace rw::text
