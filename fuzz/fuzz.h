// Helpers shared by the fuzz targets: a property check that names the input, and printing of
// texts with their bytes visible. A target that finds a broken property aborts, so that libFuzzer
// keeps the input as a crash reproducer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace rw::fuzz {

// s with every byte outside printable ASCII written as \xhh, between double quotes.
inline std::string Show(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "\"";
}

inline std::string Show(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + Show(list[i]);
  return out + "]";
}

[[noreturn]] inline void Fail(const char* file, int line, const char* what,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

}  // namespace rw::fuzz

// CHECK(condition, detail): detail is an expression giving a std::string, evaluated only on
// failure.
#define CHECK(cond, detail)                                             \
  do {                                                                  \
    if (!(cond)) ::rw::fuzz::Fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)
