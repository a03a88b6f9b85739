// Backslash escapes of ASCII characters, shared by the two quoted forms that the connector writes:
// JSON strings and the literals of log lines and error texts (Quote). Both write \" and \\ and the
// letters of the common controls; they differ in whether \a and \v have letters of their own and in
// the numeric form of the other controls. Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace rw::text {

struct EscapeStyle {
  bool bell_and_vertical_tab;  // \a and \v have letters of their own, else they are numeric
  std::string_view numeric;    // written before the two hexadecimal digits of a numeric escape
};

// JSON: \" \\ \b \f \n \r \t, then \u00hh.
inline constexpr EscapeStyle kJSONEscapes{false, "\\u00"};
// Quote's literals: \" \\ \a \b \f \n \r \t \v, then \xhh.
inline constexpr EscapeStyle kLiteralEscapes{true, "\\x"};

// Appends the escape of the ASCII character c, which the caller has found that it must not write
// as it is: its letter when style has one (\" and \\ for the quote and the backslash), else the
// style's numeric form with two lowercase hexadecimal digits.
void AppendEscape(std::string& out, unsigned char c, const EscapeStyle& style);

}  // namespace rw::text
