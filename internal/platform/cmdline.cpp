// The Windows command line: one text that CommandLineToArgvW (and the Microsoft C run-time) splits
// back into exactly the program and arguments given. Pure, so it is tested on every platform.
#include "platform/process.h"

namespace rw::platform {
namespace {

void appendElement(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += "\"\"";
    return;
  }
  const bool blank = s.find_first_of(" \t") != std::string_view::npos;
  const bool special = s.find_first_of("\"\\") != std::string_view::npos;
  if (!blank && !special) {
    out += s;
    return;
  }
  if (!special) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  if (blank) out += '"';
  std::size_t backslashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes right before a quote are doubled, and the quote itself escaped.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled only when a closing quote follows them.
  out.append(blank ? 2 * backslashes : backslashes, '\\');
  if (blank) out += '"';
}

}  // namespace

std::string BuildCommandLine(std::string_view program, std::span<const std::string> args) {
  std::string out;
  appendElement(out, program);
  for (const auto& arg : args) {
    out += ' ';
    appendElement(out, arg);
  }
  return out;
}

}  // namespace rw::platform
