// The configuration file read as JSON (config::FromJSON). Properties:
// - an accepted text is one JSON value (nlohmann/json accepts it too), and any text that is not
//   syntactically one JSON value is refused (for valid UTF-8 input; the reader takes invalid UTF-8
//   in strings as U+FFFD on purpose);
// - JSON white space around an accepted value changes nothing; any other text after it, a NUL byte
//   included, a byte-order mark or another blank before it makes the read fail;
// - a value cut short fails with "unexpected end of JSON input" (and, read as a request body, with
//   "unexpected EOF", or "EOF" when nothing but blanks is left);
// - what was read, written in the file layout or compactly, reads back equal, and writing is then a
//   fixed point; the written text is valid UTF-8 and JSON, with "<", ">", "&", U+2028 and U+2029
//   escaped;
// - a record made of arbitrary texts survives writing and reading, with each byte that is not
//   valid UTF-8 turned into U+FFFD.
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "fuzz.h"
#include "json/json.h"
#include "text/text.h"

namespace {

using rw::config::Config;
using rw::config::Layout;
using rw::fuzz::Show;

bool syntaxOK(std::string_view s) {
  return nlohmann::json::accept(s.begin(), s.end());
}

// The written text's own checks.
void checkWritten(const std::string& out, Layout layout) {
  CHECK(rw::text::ValidUTF8(out), Show(out));
  CHECK(syntaxOK(out), Show(out));
  CHECK(out.find_first_of("<>&") == std::string::npos, Show(out));
  CHECK(out.find("\u2028") == std::string::npos && out.find("\u2029") == std::string::npos,
        Show(out));
  CHECK(out.front() == '{' && out.back() == '}', Show(out));
  if (layout == Layout::kCompact) {
    // No white space outside strings.
    bool inString = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (inString && out[i] == '\\') {
        ++i;
      } else if (out[i] == '"') {
        inString = !inString;
      } else {
        CHECK(inString || (out[i] != ' ' && out[i] != '\n'), Show(out));
      }
    }
  }
}

void checkRoundTrip(const Config& cfg, const std::string& origin) {
  for (Layout layout : {Layout::kIndented, Layout::kCompact}) {
    const std::string out = rw::config::ToJSON(cfg, layout);
    checkWritten(out, layout);
    auto back = rw::config::FromJSON(out);
    CHECK(back.has_value(),
          origin + " written as " + Show(out) + " fails: " + back.error().message);
    CHECK(*back == cfg, origin + " written as " + Show(out) + " reads back otherwise");
    CHECK(rw::config::ToJSON(*back, layout) == out, Show(out));
  }
}

// s with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string valid(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    rw::text::Rune r = rw::text::DecodeRune(s, i);
    if (r.value == rw::text::kReplacement && r.size == 1) {
      out += "\uFFFD";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// A record whose texts are the lines of data, in field order.
void checkMadeRecord(std::string_view data) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= data.size();) {
    std::size_t end = std::min(data.find('\n', start), data.size());
    lines.emplace_back(data.substr(start, end - start));
    start = end + 1;
  }
  lines.resize(std::max<std::size_t>(lines.size(), 14));
  Config made{lines[0], lines[1], {lines[2], lines[3]}, lines[4], {}};
  rw::config::ActionConfig a{lines[5],  lines[6], {lines[7]}, {}, lines[8], {lines[9], lines[10]},
                             lines[11], lines[12]};
  made.Actions.emplace({a, rw::config::ActionConfig{}});
  if (lines[13].empty()) made.Actions->clear();

  Config want = made;
  for (std::string* s : {&want.Listen, &want.Secret, &want.AllowedOrigins[0],
                         &want.AllowedOrigins[1], &want.DefaultCountry}) {
    *s = valid(*s);
  }
  for (auto& act : *want.Actions) {
    for (std::string* s : {&act.Name, &act.Type, &act.Path, &act.Dir, &act.URL}) *s = valid(*s);
    for (auto* list : {&act.States, &act.Directions, &act.Args}) {
      for (auto& s : *list) s = valid(s);
    }
  }
  for (Layout layout : {Layout::kIndented, Layout::kCompact}) {
    const std::string out = rw::config::ToJSON(made, layout);
    checkWritten(out, layout);
    auto back = rw::config::FromJSON(out);
    CHECK(back.has_value(), Show(out) + ": " + back.error().message);
    CHECK(*back == want, "made record written as " + Show(out) + " reads back otherwise");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkMadeRecord(text);

  // One leading byte-order mark (a file saved by Notepad) reads as the text without it, and a
  // second one is refused; the properties below are those of texts without a mark.
  if (text.starts_with(rw::config::kBOM)) {
    const std::string rest = text.substr(rw::config::kBOM.size());
    auto marked = rw::config::FromJSON(text);
    if (rest.starts_with(rw::config::kBOM)) {
      CHECK(!marked, Show(text) + " accepted");
      return 0;
    }
    auto plain = rw::config::FromJSON(rest);
    CHECK(marked.has_value() == plain.has_value() && (!marked || *marked == *plain), Show(text));
    return 0;
  }

  auto cfg = rw::config::FromJSON(text);
  if (!cfg) {
    CHECK(!cfg.error().message.empty(), Show(text));
    // Not one JSON value: refused (the reverse need not hold: a wrong type is refused too).
    if (rw::text::ValidUTF8(text) && text.find('\0') == std::string::npos) {
      // nlohmann/json refuses escaped lone surrogates, which the reader takes as U+FFFD.
      const bool surrogate = text.find("\\u") != std::string::npos;
      CHECK(surrogate || !syntaxOK(text) || cfg.error().message.find("wrong type") == 0 ||
                cfg.error().message.find("number out of range") == 0,
            Show(text) + " refused: " + cfg.error().message);
    }
    return 0;
  }
  CHECK(syntaxOK(text) || !rw::text::ValidUTF8(text) || text.find("\\u") != std::string::npos,
        Show(text));
  checkRoundTrip(*cfg, Show(text));

  // The same text read as a request body gives the same record.
  auto prefix = rw::json::ReadPrefix(text, rw::config::ConfigFields());
  CHECK(prefix && *prefix == *cfg, Show(text));

  // Blanks around the value.
  for (const char* blank : {" ", "\t", "\r\n", "\n \t"}) {
    auto spaced = rw::config::FromJSON(blank + text + blank);
    CHECK(spaced && *spaced == *cfg, Show(blank + text + blank));
  }
  // Anything else around it.
  for (std::string_view junk :
       {std::string_view("x"), std::string_view("\0", 1), std::string_view("}"),
        std::string_view("0"), std::string_view("\f"), std::string_view("\xc2\xa0"),
        std::string_view("{}"), std::string_view("null")}) {
    const std::string after = text + std::string(junk);
    CHECK(!rw::config::FromJSON(after), Show(after) + " accepted");
    auto afterPrefix = rw::json::ReadPrefix(after, rw::config::ConfigFields());
    // As a body, what follows the value is ignored, unless it continues a number at the top level.
    if (junk != "0") CHECK(afterPrefix && *afterPrefix == *cfg, Show(after));
  }
  for (std::string_view junk :
       {std::string_view("\xef\xbb\xbf\xef\xbb\xbf"), std::string_view("\f"),
        std::string_view("\v"), std::string_view("\xc2\xa0"), std::string_view("\0", 1)}) {
    const std::string before = std::string(junk) + text;
    CHECK(!rw::config::FromJSON(before), Show(before) + " accepted");
  }
  // One byte-order mark before it (a file saved by Notepad) changes nothing.
  const std::string marked = std::string(rw::config::kBOM) + text;
  auto withBOM = rw::config::FromJSON(marked);
  CHECK(withBOM && *withBOM == *cfg, Show(marked));

  // Cut short, at a few places inside the value.
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  const std::size_t end = text.find_last_not_of(" \t\r\n") + 1;
  const std::size_t span = end - begin;
  for (std::size_t k : {begin, begin + 1, begin + span / 3, begin + span / 2, end - 1}) {
    if (k >= end) continue;
    const std::string_view cut = std::string_view(text).substr(0, k);
    auto whole = rw::config::FromJSON(cut);
    CHECK(!whole && whole.error().message == "unexpected end of JSON input",
          Show(cut) + " gave " + (whole ? "a record" : whole.error().message));
    auto body = rw::json::ReadPrefix(cut, rw::config::ConfigFields());
    const std::string want = k == begin ? "EOF" : "unexpected EOF";
    CHECK(!body && body.error().message == want,
          Show(cut) + " as a body gave " + (body ? "a record" : body.error().message));
  }
  return 0;
}
