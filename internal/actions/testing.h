// Tests only: callers' values and the form in which a "url" action inserts them, for the tests that
// follow them to the desktop's URL opener (encoded) and to a started program (verbatim).
#pragma once

#include <string_view>

namespace rw::actions::testing {

struct EncodedValue {
  std::string_view value, encoded;
};

inline constexpr EncodedValue kEncodedValues[] = {
    {"Ann Lee", "Ann%20Lee"},
    {"Dupont & Fils", "Dupont%20%26%20Fils"},
    {"x&owner=eve&delete=1", "x%26owner%3Deve%26delete%3D1"},
    {"a+b", "a%2Bb"},
    {"x#frag", "x%23frag"},
    {"/?=%", "%2F%3F%3D%25"},
    {"%41", "%2541"},
    {"say \"hi\"", "say%20%22hi%22"},
    {"J\u00e9r\u00f4me \u65e5\u672c", "J%C3%A9r%C3%B4me%20%E6%97%A5%E6%9C%AC"},
    {"", ""},
    {"\xff\xc3(\x80", "%FF%C3%28%80"},  // not UTF-8: byte by byte
    {"{name}{number}", "%7Bname%7D%7Bnumber%7D"},
    {"AZaz09-._~", "AZaz09-._~"},
    {"'()*!$,;:@[]\\", "%27%28%29%2A%21%24%2C%3B%3A%40%5B%5D%5C"},
    {"\t\n\x7f", "%09%0A%7F"},
};

}  // namespace rw::actions::testing
