// Log lines (log::FormatLine). Each line is read back here by a reader written from the line
// format: fields separated by single spaces, each a key, "=" and a value, each key or value either
// bare or double-quoted. Properties:
// - the line is one line, ends in one line feed, and gives back exactly the time, level, message
//   and attributes, in order, with lists and maps rendered as "[a b]" and "map[k:[a b] ...]";
// - a text is quoted exactly when it needs it: empty, or holding a space, "=", a double quote, a
//   control character, invalid UTF-8, a non-ASCII space or another character that is not printable;
// - a quoted text holds only printable characters besides its escapes, uses each escape only for
//   what it stands for (\x for controls, U+007F and bytes of invalid UTF-8; \u and \U, in lowercase
//   hexadecimal, for other characters that are not printable), and unquotes to the exact bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <optional>

#include "fuzz.h"
#include "log/log.h"
#include "text/text.h"

namespace {

using rw::fuzz::Show;
namespace text = rw::text;

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s, i);
    if (r.value == text::kReplacement && r.size == 1) return true;  // not valid UTF-8
    if (r.value == ' ' || r.value == '=' || r.value == '"' || r.value < 0x20) return true;
    if ((r.value >= 0x80 && text::IsSpace(r.value)) || !text::IsPrint(r.value)) return true;
    i += r.size;
  }
  return false;
}

int lowerHex(char c) {
  if ('0' <= c && c <= '9') return c - '0';
  if ('a' <= c && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the quoted text at line[pos] (an opening quote) up to its closing quote; pos moves past it.
// Any escape or literal character that the format does not allow aborts with the reason.
std::string unquote(std::string_view line, std::size_t& pos) {
  std::string out;
  ++pos;
  while (true) {
    CHECK(pos < line.size(), "no closing quote in " + Show(line));
    const char c = line[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c != '\\') {
      text::Rune r = text::DecodeRune(line, pos);
      CHECK(!(r.value == text::kReplacement && r.size == 1) && text::IsPrint(r.value),
            "unescaped character at " + std::to_string(pos) + " of " + Show(line));
      out.append(line.substr(pos, r.size));
      pos += r.size;
      continue;
    }
    CHECK(pos + 1 < line.size(), Show(line));
    const char e = line[pos + 1];
    pos += 2;
    static constexpr std::string_view kNamed = "\"\"\\\\a\ab\bf\fn\nr\rt\tv\v";
    if (auto at = kNamed.find(e); at != std::string_view::npos && at % 2 == 0) {
      out += kNamed[at + 1];
      continue;
    }
    const int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    CHECK(digits > 0, "unknown escape \\" + std::string(1, e) + " in " + Show(line));
    CHECK(pos + digits <= line.size(), Show(line));
    char32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      const int h = lowerHex(line[pos + i]);
      CHECK(h >= 0, "escape digits not lowercase hexadecimal in " + Show(line));
      v = v * 16 + static_cast<char32_t>(h);
    }
    pos += digits;
    if (e == 'x') {
      // A control without a name, DEL, or a byte that is not UTF-8 on its own.
      CHECK(
          v >= 0x80 || v == 0x7f || (v < 0x20 && kNamed.find(static_cast<char>(v)) == kNamed.npos),
          "\\x for " + std::to_string(v) + " in " + Show(line));
      out += static_cast<char>(v);
    } else {
      CHECK(v >= 0x80 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF) && !text::IsPrint(v),
            "\\u for " + std::to_string(v) + " in " + Show(line));
      CHECK((e == 'u') == (v <= 0xFFFF), Show(line));
      text::AppendUTF8(out, v);
    }
  }
}

// One key or value at line[pos], bare (ending before stop or at the end of the line) or quoted.
std::string readText(std::string_view line, std::size_t& pos, char stop, const std::string& want) {
  std::string got;
  if (pos < line.size() && line[pos] == '"') {
    got = unquote(line, pos);
    CHECK(needsQuoting(got), Show(got) + " quoted without need in " + Show(line));
  } else {
    std::size_t end = line.find(stop, pos);
    if (end == std::string_view::npos) end = line.size();
    got = line.substr(pos, end - pos);
    pos = end;
    CHECK(!needsQuoting(got), Show(got) + " needs quoting in " + Show(line));
  }
  CHECK(got == want, "read " + Show(got) + " for " + Show(want) + " in " + Show(line));
  return got;
}

std::string list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const rw::log::Level kLevels[] = {rw::log::Level::Info, rw::log::Level::Warn,
                                           rw::log::Level::Error, rw::log::Level::Debug};
  static const char* const kLevelNames[] = {"INFO", "WARN", "ERROR", "DEBUG"};
  static const int kOffsets[] = {0, 7200, -34200, 20700};
  const int level = in.ConsumeIntegralInRange<int>(0, 3);
  const int offset = kOffsets[in.ConsumeIntegralInRange<int>(0, 3)];
  const int count = in.ConsumeIntegralInRange<int>(0, 4);
  const std::int64_t number = in.ConsumeIntegral<std::int64_t>();
  std::string keys[4];
  for (auto& k : keys) k = in.ConsumeRandomLengthString(16);
  std::vector<std::string> values(1);
  rw::log::List items;
  rw::log::FieldMap fields;
  const std::string msg = in.ConsumeRandomLengthString(64);
  values[0] = in.ConsumeRandomLengthString(64);
  for (int i = in.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) {
    items.push_back(in.ConsumeRandomLengthString(16));
  }
  for (int i = in.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) {
    auto& vs = fields[in.ConsumeRandomLengthString(8)];
    for (int j = in.ConsumeIntegralInRange<int>(0, 2); j > 0; --j) {
      vs.push_back(in.ConsumeRandomLengthString(8));
    }
  }

  const rw::platform::LocalTime t{2026, 7, 7, 8, 50, 46, 123, offset};
  const rw::log::Attr a0(keys[0], values[0]), a1(keys[1], number), a2(keys[2], items),
      a3(keys[3], fields);
  std::string line;
  switch (count) {
    case 0:
      line = rw::log::FormatLine(t, kLevels[level], msg, {});
      break;
    case 1:
      line = rw::log::FormatLine(t, kLevels[level], msg, {a0});
      break;
    case 2:
      line = rw::log::FormatLine(t, kLevels[level], msg, {a0, a1});
      break;
    case 3:
      line = rw::log::FormatLine(t, kLevels[level], msg, {a0, a1, a2});
      break;
    default:
      line = rw::log::FormatLine(t, kLevels[level], msg, {a0, a1, a2, a3});
      break;
  }

  std::string map = "map[";
  bool first = true;
  for (const auto& [k, vs] : fields) {
    map += (first ? "" : " ") + k + ":" + list(vs);
    first = false;
  }
  map += "]";
  char time[40];
  const int m = std::abs(offset) / 60;
  if (offset == 0) {
    std::snprintf(time, sizeof time, "2026-07-07T08:50:46.123Z");
  } else {
    std::snprintf(time, sizeof time, "2026-07-07T08:50:46.123%c%02d:%02d", offset < 0 ? '-' : '+',
                  m / 60, m % 60);
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"time", time}, {"level", kLevelNames[level]}, {"msg", msg}};
  const std::string rendered[] = {values[0], std::to_string(number), list(items), map};
  for (int i = 0; i < count; ++i) want.emplace_back(keys[i], rendered[i]);

  CHECK(line.ends_with('\n'), Show(line));
  const std::string_view body = std::string_view(line).substr(0, line.size() - 1);
  CHECK(body.find('\n') == std::string_view::npos, Show(line));
  std::size_t pos = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (i > 0) {
      CHECK(pos < body.size() && body[pos] == ' ',
            "no space before field " + std::to_string(i) + " in " + Show(line));
      ++pos;
    }
    readText(body, pos, '=', want[i].first);
    CHECK(pos < body.size() && body[pos] == '=', Show(line));
    ++pos;
    readText(body, pos, ' ', want[i].second);
  }
  CHECK(pos == body.size(), "text after the last field of " + Show(line));
  return 0;
}
