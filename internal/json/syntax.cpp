#include "json/syntax.h"

#include <cstddef>
#include <string>
#include <vector>

#include "text/ascii.h"
#include "text/text.h"

namespace rw::json {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether c starts a string, a number or a literal.
bool startsScalar(char c) {
  return c == '"' || c == '-' || text::IsDigit(c) || c == 't' || c == 'f' || c == 'n';
}

// Where a scan stopped: the offending byte and what was being read there, or the end of the text
// (what is null) before the value was complete.
struct Stop {
  std::size_t at;
  const char* what;
};

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Reads one value from the start of the text, and with whole the blanks after it up to the end.
  std::optional<Stop> value(bool whole) {
    enum class Next { kValue, kKey, kAfter };
    Next next = Next::kValue;
    std::vector<char> open;  // the objects and arrays begun and not ended: '{' or '['
    for (;;) {
      skipBlank();
      if (next == Next::kAfter && open.empty()) {
        if (!whole || atEnd()) return std::nullopt;
        return misplaced("after top-level value");
      }
      if (atEnd()) return end();
      const char c = s_[i_];
      switch (next) {
        case Next::kValue:
          if (c == '{' || c == '[') {
            ++i_;
            skipBlank();
            if (!atEnd() && s_[i_] == (c == '{' ? '}' : ']')) {
              ++i_;
              next = Next::kAfter;
            } else {
              open.push_back(c);
              next = c == '{' ? Next::kKey : Next::kValue;
            }
          } else if (startsScalar(c)) {
            if (auto stop = scalar()) return stop;
            next = Next::kAfter;
          } else {
            return Stop{i_, "looking for beginning of value"};
          }
          break;
        case Next::kKey:
          if (c != '"') return misplaced("looking for beginning of object key string");
          if (auto stop = string()) return stop;
          skipBlank();
          if (atEnd()) return end();
          if (s_[i_] != ':') return misplaced("after object key");
          ++i_;
          next = Next::kValue;
          break;
        case Next::kAfter: {
          const bool object = open.back() == '{';
          if (c == ',') {
            ++i_;
            next = object ? Next::kKey : Next::kValue;
          } else if (c == (object ? '}' : ']')) {
            ++i_;
            open.pop_back();
          } else {
            return misplaced(object ? "after object key:value pair" : "after array element");
          }
          break;
        }
      }
    }
  }

 private:
  bool atEnd() const { return i_ == s_.size(); }
  Stop end() const { return Stop{i_, nullptr}; }

  void skipBlank() {
    while (!atEnd() && isBlank(s_[i_])) ++i_;
  }

  // What is at s_[i_] cannot stand there. A string, number or literal starting there is read
  // first: if it is malformed, the byte where it breaks is the one to name.
  Stop misplaced(const char* what) {
    const std::size_t at = i_;
    if (startsScalar(s_[at])) {
      if (auto stop = scalar()) return *stop;
    }
    return Stop{at, what};
  }

  // The string, number or literal at s_[i_], which startsScalar.
  std::optional<Stop> scalar() {
    switch (s_[i_]) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  std::optional<Stop> string() {
    for (++i_; !atEnd(); ++i_) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Stop{i_, "in string literal"};
      if (c != '\\') continue;
      if (++i_ == s_.size()) break;
      if (s_[i_] == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++i_ == s_.size()) return end();
          if (!text::IsHexDigit(s_[i_])) return Stop{i_, "in string literal"};
        }
      } else if (std::string_view("\"\\/bfnrt").find(s_[i_]) == std::string_view::npos) {
        return Stop{i_, "in string literal"};
      }
    }
    return end();
  }

  // One or more digits.
  std::optional<Stop> digits() {
    if (atEnd()) return end();
    if (!text::IsDigit(s_[i_])) return Stop{i_, "in numeric literal"};
    while (!atEnd() && text::IsDigit(s_[i_])) ++i_;
    return std::nullopt;
  }

  std::optional<Stop> number() {
    if (s_[i_] == '-') ++i_;
    if (!atEnd() && s_[i_] == '0') {
      ++i_;
    } else if (auto stop = digits()) {
      return stop;
    }
    if (!atEnd() && s_[i_] == '.') {
      ++i_;
      if (auto stop = digits()) return stop;
    }
    if (!atEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!atEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (auto stop = digits()) return stop;
    }
    return std::nullopt;
  }

  std::optional<Stop> literal(std::string_view word) {
    for (char c : word) {
      if (atEnd()) return end();
      if (s_[i_] != c) return Stop{i_, "in literal"};
      ++i_;
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The character at s[at] as the messages quote it: 'x', or escaped as text::Quote escapes it.
std::string describe(std::string_view s, std::size_t at) {
  if (s[at] == '\'') return R"('\'')";
  if (s[at] == '"') return R"('"')";
  std::string q = text::Quote(s.substr(at, text::DecodeRune(s, at).size));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

}  // namespace

std::optional<Error> syntaxError(std::string_view text, bool whole) {
  std::optional<Stop> stop = Scanner(text).value(whole);
  if (!stop) return std::nullopt;
  if (!stop->what) {
    if (whole) return Error("unexpected end of JSON input");
    const bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
    return Error(blank ? "EOF" : "unexpected EOF");
  }
  return Error("invalid character " + describe(text, stop->at) + " " + stop->what + " at offset " +
               std::to_string(stop->at));
}

}  // namespace rw::json
