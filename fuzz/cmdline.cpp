// The Windows command line (platform::BuildCommandLine), split back here by the rules of
// CommandLineToArgvW, written for this test:
// - the program: up to the next double quote when it starts with one (no escapes), else up to the
//   first space or tab;
// - then arguments separated by spaces and tabs outside double quotes; 2n backslashes before a
//   double quote give n backslashes and the quote opens or closes quoting, 2n+1 give n backslashes
//   and a literal quote; other backslashes stand for themselves; inside quotes, a run of quotes
//   counts three at a time as one literal quote (the undocumented rule that Windows and Wine
//   share).
// Properties, for every program and argument list without NUL: the arguments come back exactly,
// one for each, empty ones included; the program comes back exactly unless it holds a double quote
// (which no Windows file name does) or both a blank and a trailing backslash. Texts without a
// blank, a double quote or a backslash are written unchanged.
#include <span>

#include "fuzz.h"
#include "platform/process.h"

namespace {

using rw::fuzz::Show;

bool blank(char c) {
  return c == ' ' || c == '\t';
}

std::vector<std::string> commandLineToArgv(std::string_view s) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  std::string program;
  if (i < s.size() && s[i] == '"') {
    ++i;
    while (i < s.size() && s[i] != '"') program += s[i++];
    if (i < s.size()) ++i;
  } else {
    while (i < s.size() && !blank(s[i])) program += s[i++];
  }
  argv.push_back(program);
  while (i < s.size() && blank(s[i])) ++i;
  if (i == s.size()) return argv;

  std::string arg;
  int quotes = 0;  // 1 while inside quotes
  std::size_t backslashes = 0;
  argv.emplace_back();
  while (i < s.size()) {
    const char c = s[i];
    if (blank(c) && quotes == 0) {
      while (i < s.size() && blank(s[i])) ++i;
      if (i < s.size()) argv.emplace_back();
      backslashes = 0;
    } else if (c == '\\') {
      argv.back() += c;
      ++backslashes;
      ++i;
    } else if (c == '"') {
      std::string& a = argv.back();
      if (backslashes % 2 == 0) {
        a.resize(a.size() - backslashes / 2);
        ++quotes;
      } else {
        a.resize(a.size() - backslashes / 2 - 1);
        a += '"';
      }
      ++i;
      backslashes = 0;
      while (i < s.size() && s[i] == '"') {
        if (++quotes == 3) {
          a += '"';
          quotes = 0;
        }
        ++i;
      }
      if (quotes == 2) quotes = 0;
    } else {
      argv.back() += c;
      backslashes = 0;
      ++i;
    }
  }
  return argv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Elements separated by NUL bytes: the program, then the arguments.
  std::vector<std::string> elements(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      elements.emplace_back();
    } else {
      elements.back() += static_cast<char>(data[i]);
    }
  }
  const std::string program = elements[0];
  const std::span<const std::string> args(elements.data() + 1, elements.size() - 1);
  const std::string line = rw::platform::BuildCommandLine(program, args);

  const std::vector<std::string> argv = commandLineToArgv(line);
  const bool quote = program.find('"') != std::string::npos;
  const bool hasBlank = program.find_first_of(" \t") != std::string::npos;
  if (!(quote && hasBlank)) {
    CHECK(argv.size() == elements.size(), Show(line) + " split into " + Show(argv));
    for (std::size_t i = 1; i < argv.size(); ++i) {
      CHECK(argv[i] == elements[i],
            Show(line) + " gave " + Show(argv[i]) + " for " + Show(elements[i]));
    }
  }
  if (!quote && !(hasBlank && program.ends_with('\\'))) {
    CHECK(argv[0] == program, Show(line) + " gave the program " + Show(argv[0]));
  }
  // Plain texts go out as they are, separated by single spaces.
  std::string joined;
  bool plain = true;
  for (const auto& e : elements) {
    plain = plain && !e.empty() && e.find_first_of(" \t\"\\") == std::string::npos;
    joined += (joined.empty() ? "" : " ") + e;
  }
  if (plain) CHECK(line == joined, Show(line));
  return 0;
}
