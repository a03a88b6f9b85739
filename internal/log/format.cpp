// Formatting of log records: the time, the level, and keys and values quoted only where needed,
// built into one line.

#include <algorithm>
#include <charconv>
#include <type_traits>

#include "log/buffers.h"
#include "log/log.h"
#include "text/text.h"

namespace rw::log {
namespace {

// Pads with zeros to at least width digits. The sign comes before the padding and is not counted,
// so -5 at width 2 gives "-05"; a longer number is written whole.
void appendDigits(std::string& out, int v, int width) {
  char buf[12];
  // Widened before negating, because the negation of the smallest int does not fit an int.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v < 0 ? -static_cast<long long>(v) : v);
  (void)ec;
  int n = static_cast<int>(end - buf);
  if (v < 0) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  out.append(buf, end);
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// RFC 3339 with milliseconds: 2026-07-07T08:50:46.123+02:00, or Z for a zero offset. An offset
// with seconds is cut to whole minutes.
void appendTime(std::string& out, const platform::LocalTime& t) {
  appendDigits(out, t.year, 4);
  out.push_back('-');
  appendDigits(out, t.month, 2);
  out.push_back('-');
  appendDigits(out, t.day, 2);
  out.push_back('T');
  appendDigits(out, t.hour, 2);
  out.push_back(':');
  appendDigits(out, t.minute, 2);
  out.push_back(':');
  appendDigits(out, t.second, 2);
  out.push_back('.');
  appendDigits(out, t.millisecond, 3);
  if (t.offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is written once and the rest worked out on a positive number: -12600 s is -210
  // minutes, which gives "-03:30".
  int minutes = t.offset_seconds / 60;
  if (minutes < 0) {
    out.push_back('-');
    minutes = -minutes;
  } else {
    out.push_back('+');
  }
  appendDigits(out, minutes / 60, 2);
  out.push_back(':');
  appendDigits(out, minutes % 60, 2);
}

// Picks the highest named level not above the value and adds the distance to it, so 2 gives
// "INFO+2". Values below Debug count down from Debug: -6 gives "DEBUG-2".
void appendLevel(std::string& out, Level level) {
  auto v = static_cast<int>(level);
  const char* name;
  int base;
  if (v < static_cast<int>(Level::Info)) {
    name = "DEBUG";
    base = static_cast<int>(Level::Debug);
  } else if (v < static_cast<int>(Level::Warn)) {
    name = "INFO";
    base = static_cast<int>(Level::Info);
  } else if (v < static_cast<int>(Level::Error)) {
    name = "WARN";
    base = static_cast<int>(Level::Warn);
  } else {
    name = "ERROR";
    base = static_cast<int>(Level::Error);
  }
  out += name;
  // Computed in long long so that extreme level values cannot overflow. appendInt writes the minus
  // sign itself, so a plus is the one sign added below.
  long long diff = static_cast<long long>(v) - base;
  if (diff != 0) {
    if (diff > 0) out.push_back('+');
    appendInt(out, diff);
  }
}

// A key or a value: bare unless it needs quoting.
void appendText(std::string& out, std::string_view s) {
  if (text::NeedsQuoting(s)) {
    text::AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// [a b c]
void appendList(std::string& out, const List& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(list[i]);
  }
  out.push_back(']');
}

// The mark is added when bytes were dropped, so a text of exactly kMaxOutsideBytes stays unmarked.
void appendCut(std::string& out, std::string_view s) {
  const std::string_view kept = text::CutPrefix(s, kMaxOutsideBytes);
  out += kept;
  if (kept.size() < s.size()) out += text::kCutMark;
}

// The bounded form of a map: whole entries while they fit, the last one possibly with only some of
// its values, then how many values were left out.
void appendCutMap(std::string& out, const FieldMap& map, std::size_t more) {
  const std::size_t start = out.size();
  std::size_t listed = 0, total = more;
  out += "map[";
  for (const auto& [key, values] : map) {
    total += values.size();
    // Goes on instead of breaking, so that the values of skipped entries still count towards
    // total. The size is tested before an entry is added, so the text may pass
    // kMaxOutsideFormBytes by about one cut key and one cut value.
    if (listed == kMaxOutsidePairs || out.size() - start >= kMaxOutsideFormBytes) continue;
    // 4 is the length of "map[": nothing longer than that means this is the first entry, which
    // takes no space before it.
    if (out.size() > start + 4) out.push_back(' ');
    appendCut(out, key);
    out += ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The size test spares the first value, so an entry whose key alone passed the limit still
      // shows one value instead of looking empty.
      if (listed == kMaxOutsidePairs || (i > 0 && out.size() - start >= kMaxOutsideFormBytes)) {
        break;
      }
      if (i > 0) out.push_back(' ');
      appendCut(out, values[i]);
      ++listed;
    }
    out.push_back(']');
  }
  // With 40 values and 32 listed this adds " (+8 more)". Since total starts at more, that number
  // is reported even when the whole map was listed.
  if (listed < total) {
    out += " (+";
    appendInt(out, static_cast<std::int64_t>(total - listed));
    out += " more)";
  }
  out.push_back(']');
}

// Lists and maps are rendered into a pooled buffer first, because quoting is decided on the whole
// text: "[exec]" stays bare, while "[exec url]" holds a space and is quoted. Null pointers are
// written as an empty list or map.
void appendValue(std::string& out, const Attr::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          appendText(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          appendInt(out, v);
        } else if constexpr (std::is_same_v<T, Cut> || std::is_same_v<T, CutMap>) {
          Buffer buf;  // the value rendered, before it is quoted as one text
          std::string& scratch = *buf;
          if constexpr (std::is_same_v<T, Cut>) {
            appendCut(scratch, v.text);
          } else if (v.map == nullptr) {
            scratch += "map[]";
          } else {
            appendCutMap(scratch, *v.map, v.more);
          }
          appendText(out, scratch);
        } else {
          // A list or a map: rendered whole, then quoted as one text where needed.
          Buffer buf;
          std::string& scratch = *buf;
          if (v == nullptr) {
            scratch += std::is_same_v<T, const List*> ? "[]" : "map[]";
          } else if constexpr (std::is_same_v<T, const List*>) {
            appendList(scratch, *v);
          } else {
            scratch += "map[";
            bool first = true;
            for (const auto& [key, values] : *v) {  // std::map: ascending byte order of keys
              if (!first) scratch.push_back(' ');
              first = false;
              scratch += key;
              scratch.push_back(':');
              appendList(scratch, values);
            }
            scratch.push_back(']');
          }
          appendText(out, scratch);
        }
      },
      value);
}

}  // namespace

// Appends without clearing out, so several records can be gathered in one string.
void appendLine(std::string& out, const platform::LocalTime& t, Level level, std::string_view msg,
                std::initializer_list<Attr> attrs, Fields fields) {
  out += "time=";
  appendTime(out, t);
  out += " level=";
  appendLevel(out, level);
  out += " msg=";
  appendText(out, msg);
  for (const Attr& a : attrs) {
    // The attribute is dropped whole, with its leading space, so the rest of the line is the same
    // in both forms.
    if (a.caller && fields == Fields::kWithoutCaller) continue;
    out.push_back(' ');
    appendText(out, a.key);
    out.push_back('=');
    appendValue(out, a.value);
  }
  out.push_back('\n');
}

std::string FormatLine(const platform::LocalTime& t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(kLineReserve);
  appendLine(out, t, level, msg, attrs);
  return out;
}

std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  return FormatLine(platform::ToLocalTime(t), level, msg, attrs);
}

std::string FormatTime(const platform::LocalTime& t) {
  std::string out;
  appendTime(out, t);
  return out;
}

std::string levelName(Level level) {
  std::string out;
  appendLevel(out, level);
  return out;
}

// Walks the line field by field instead of searching for the key, so text such as "step=fake"
// inside a quoted value is passed over with that value. The first field with the key wins. A
// missing key, or a malformed field met before it, gives nullopt.
std::optional<std::string> FieldValue(std::string_view line, std::string_view key) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(i, eq - i);
    std::string value;
    std::size_t end;
    if (eq + 1 < line.size() && line[eq + 1] == '"') {
      auto quoted = text::Unquote(line.substr(eq + 1));
      if (!quoted) return std::nullopt;
      value = std::move(quoted->text);
      // Advances by the length of the quoted form in the line, which is not that of the unescaped
      // text.
      end = eq + 1 + quoted->size;
    } else {
      // The last field has no space after it: find then returns npos, which min turns into the end
      // of the line.
      end = std::min(line.find(' ', eq + 1), line.size());
      value = std::string(line.substr(eq + 1, end - eq - 1));
    }
    if (name == key) return value;
    // Can only hold after a quoted value, as a bare one ends at a space or at the end of the line.
    if (end < line.size() && line[end] != ' ') return std::nullopt;
    i = end + 1;
  }
  return std::nullopt;
}

}  // namespace rw::log
