// JSON syntax errors in the connector's own words. The reader leaves the parsing to nlohmann/json,
// but when the parser refuses a text, the message comes from here: a scan of the text alone, which
// finds the offending byte and says what was being read there. Nothing of the parser's own report
// is used, so the messages stay the same whatever the library says. Any thread may call it.
#pragma once

#include <optional>
#include <string_view>

#include "errors/error.h"

namespace rw::json {

// The first syntax error of text read as one JSON value, or none when it is one. With whole, only
// JSON white space (space, tab, CR, LF) may surround the value; otherwise what follows the value is
// not looked at. Strings may hold any byte from 0x20 up, invalid UTF-8 included, and any \uXXXX
// escape; numbers are not limited in size. The text is read token by token, as a parser reads it:
// a string, number or literal that cannot stand where it is is named by its first byte, unless it
// is malformed in itself, and then by the byte where it breaks. The messages:
//   invalid character 'x' <what was being read> at offset <byte offset of x>
//     where <what was being read> is "looking for beginning of value", "looking for beginning of
//     object key string", "after object key", "after object key:value pair", "after array
//     element", "after top-level value", "in string literal", "in numeric literal" or "in literal"
//   unexpected end of JSON input   (whole: the text ends before the value does)
//   EOF, unexpected EOF            (not whole: the text holds nothing but blanks, a value cut
//   short)
std::optional<Error> syntaxError(std::string_view text, bool whole);

}  // namespace rw::json
