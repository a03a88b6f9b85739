// ASCII character classes for the grammars of HTTP, URLs and JSON. Unlike <cctype> they never
// consult the locale, take a char of either signedness (every byte from 0x80 up is in no class),
// and are constexpr. Pure functions; any thread may call them.
#pragma once

namespace rw::text {

constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool IsAlnum(char c) {
  return IsAlpha(c) || IsDigit(c);
}

// The value of a hexadecimal digit ("0"-"9", "a"-"f", "A"-"F"), or -1 for any other character.
constexpr int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool IsHexDigit(char c) {
  return HexValue(c) >= 0;
}

// c with A-Z lowered; every other byte as it is.
constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace rw::text
