/*
 * Looks for a letter first, with the style deciding for two of the controls, and falls back to the
 * numeric form when there is none.
 */
#include "text/escape.h"

#include "text/hex.h"

namespace rw::text {

void AppendEscape(std::string& out, unsigned char c, const EscapeStyle& style) {
  char letter = 0;
  switch (c) {
    case '"':
      letter = '"';
      break;
    case '\\':
      letter = '\\';
      break;
    case '\b':
      letter = 'b';
      break;
    case '\f':
      letter = 'f';
      break;
    case '\n':
      letter = 'n';
      break;
    case '\r':
      letter = 'r';
      break;
    case '\t':
      letter = 't';
      break;
    case '\a':
      if (style.bell_and_vertical_tab) letter = 'a';
      break;
    case '\v':
      if (style.bell_and_vertical_tab) letter = 'v';
      break;
    default:
      break;
  }
  if (letter != 0) {
    out += '\\';
    out += letter;
    return;
  }
  out += style.numeric;
  AppendHexByte(out, c);
}

}  // namespace rw::text
