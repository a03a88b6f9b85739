// Reading JSON onto records. nlohmann/json's SAX parser does the syntax; a small handler binds its
// events straight onto the record by the field table, so members are seen in document order,
// duplicates included, and nothing of a value that no field takes is kept. The handler's own stack
// only grows with the depth of the record types; deeper nesting is skipped by counting.
//
// nlohmann/json is stricter than our rules in three places, so the text is prepared before it
// sees it: invalid UTF-8 in strings becomes U+FFFD, escaped lone surrogates become \ufffd, and a
// number too large for a double (which nlohmann rejects, and whose value no record uses) becomes 0.
// Clean input, the common case, is passed on without a copy.

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "text/text.h"

namespace rw::json {

const Field* FieldList::find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (f.name == name) return &f;
  }
  for (const Field& f : fields_) {
    if (text::EqualFold(f.name, name)) return &f;
  }
  return nullptr;
}

namespace {

// ---- Preparing the text for nlohmann/json ----

// The text handed to the parser, and where it differs in length from the original.
struct Prepared {
  std::string_view original;
  bool changed = false;
  std::string copy;  // the text to parse, when anything was changed
  // Offsets in the copy of each U+FFFD (3 bytes) that stands for one invalid byte of the original.
  std::vector<std::size_t> grown;

  std::string_view text() const { return changed ? std::string_view(copy) : original; }

  std::size_t originalOffset(std::size_t at) const {
    auto before = std::lower_bound(grown.begin(), grown.end(), at) - grown.begin();
    return at - 2 * static_cast<std::size_t>(before);
  }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape \uXXXX starting at s[i], or -1 when there is none.
int escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A JSON number from below 10^308 parses to a finite double; anything at or above that bound is
// reported here as a candidate for overflow. The end of the number starting at s[i], or nullopt
// when the text there is no valid number (the parser reports that itself).
struct NumberScan {
  std::size_t end;
  bool huge;
};
std::optional<NumberScan> scanNumber(std::string_view s, std::size_t i) {
  std::size_t j = i;
  if (s[j] == '-') ++j;
  if (j >= s.size() || !isDigit(s[j])) return std::nullopt;
  long long magnitude = 0;  // the value is below 10^magnitude
  if (s[j] == '0') {
    ++j;
  } else {
    for (; j < s.size() && isDigit(s[j]); ++j) ++magnitude;
  }
  if (j < s.size() && s[j] == '.') {
    ++j;
    if (j >= s.size() || !isDigit(s[j])) return std::nullopt;
    while (j < s.size() && isDigit(s[j])) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    bool negative = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) negative = s[j++] == '-';
    if (j >= s.size() || !isDigit(s[j])) return std::nullopt;
    long long exponent = 0;
    for (; j < s.size() && isDigit(s[j]); ++j) {
      exponent = std::min(exponent * 10 + (s[j] - '0'), 1'000'000'000LL);
    }
    magnitude += negative ? -exponent : exponent;
  }
  return NumberScan{j, magnitude > 308};
}

Prepared prepare(std::string_view in) {
  Prepared p{.original = in};
  std::size_t copied = 0;  // in[0, copied) has been carried over into p.copy
  auto replace = [&](std::size_t at, std::size_t len, std::string_view with) {
    p.copy.append(in.substr(copied, at - copied));
    if (with.size() > len) p.grown.push_back(p.copy.size());
    p.copy.append(with);
    copied = at + len;
    p.changed = true;
  };

  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '"') {
      for (++i; i < in.size();) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        if (b == '"') {
          ++i;
          break;
        }
        if (b == '\\') {
          int unit = escapedUnit(in, i);
          if (unit < 0) {
            i += 2;  // another escape, valid or not: the parser judges it
            continue;
          }
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            int low = escapedUnit(in, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              i += 12;
              continue;
            }
          }
          if (unit >= 0xD800 && unit <= 0xDFFF) replace(i, 6, "\\ufffd");
          i += 6;
          continue;
        }
        if (b < 0x80) {
          ++i;
          continue;
        }
        text::Rune r = text::DecodeRune(in, i);
        if (r.value == text::kReplacement && r.size == 1) replace(i, 1, "\xEF\xBF\xBD");
        i += r.size;
      }
    } else if (c == '-' || isDigit(c)) {
      std::optional<NumberScan> n = scanNumber(in, i);
      if (!n) {
        ++i;
        continue;
      }
      // Only where a value may start: "1-1e999" must not become the valid "10     ".
      bool starts_value =
          i == 0 || std::string_view(" \t\r\n[,:").find(in[i - 1]) != std::string_view::npos;
      if (n->huge && starts_value) {
        std::string zero(n->end - i, ' ');
        zero[0] = '0';
        replace(i, n->end - i, zero);
      }
      i = n->end;
    } else {
      ++i;
    }
  }

  if (p.changed) p.copy.append(in.substr(copied));
  return p;
}

// ---- Binding SAX events onto records ----

class Binder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Binder(const FieldList& fields, void* record) : root_fields_(fields), root_(record) {}

  // The first wrong JSON type met, if any.
  std::optional<Error> type_error;

  // The syntax error reported by the parser.
  struct SyntaxError {
    std::size_t position;  // characters read, the offending one included
    std::string token;     // the text of the last token read
    std::string what;      // the parser's description
    int id;
  };
  std::optional<SyntaxError> syntax_error;

  bool null() override {
    if (busy()) return true;
    Slot s = take();
    switch (s.kind) {
      case Slot::kTexts:
        s.field->texts(s.frame->target)->clear();
        break;
      case Slot::kRecords:
        s.field->clear(s.frame->target);
        break;
      case Slot::kTextElement:
        s.frame->field->texts(s.frame->target)->emplace_back();
        break;
      case Slot::kRecordElement:
        s.frame->field->append(s.frame->target);
        break;
      default:  // a text, or the record itself, stays as it was
        break;
    }
    return true;
  }

  bool string(string_t& v) override {
    if (busy()) return true;
    Slot s = take();
    switch (s.kind) {
      case Slot::kIgnored:
        break;
      case Slot::kText:
        *s.field->text(s.frame->target) = std::move(v);
        break;
      case Slot::kTextElement:
        s.frame->field->texts(s.frame->target)->push_back(std::move(v));
        break;
      default:
        wrongType(s, "a string");
    }
    return true;
  }

  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("a number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool start_object(std::size_t) override {
    if (busy()) {
      ++skipped_;
      return true;
    }
    Slot s = take();
    switch (s.kind) {
      case Slot::kIgnored:
        skipped_ = 1;
        break;
      case Slot::kRoot:
        stack_.push_back(Frame{.fields = &root_fields_, .target = root_});
        break;
      case Slot::kRecordElement: {
        void* element = s.frame->field->append(s.frame->target);
        std::string path = pathOf(s);
        stack_.push_back(
            Frame{.fields = s.frame->field->element, .target = element, .path = std::move(path)});
        break;
      }
      default:
        wrongType(s, "an object");
    }
    return true;
  }

  bool key(string_t& name) override {
    if (busy()) return true;
    stack_.back().pending = stack_.back().fields->find(name);
    return true;
  }

  bool start_array(std::size_t) override {
    if (busy()) {
      ++skipped_;
      return true;
    }
    Slot s = take();
    switch (s.kind) {
      case Slot::kIgnored:
        skipped_ = 1;
        break;
      case Slot::kTexts:
        s.field->texts(s.frame->target)->clear();
        stack_.push_back(Frame{.field = s.field, .target = s.frame->target, .path = pathOf(s)});
        break;
      case Slot::kRecords:
        s.field->start(s.frame->target);
        stack_.push_back(Frame{.field = s.field, .target = s.frame->target, .path = pathOf(s)});
        break;
      default:
        wrongType(s, "an array");
    }
    return true;
  }

  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    syntax_error = SyntaxError{position, last_token, ex.what(), ex.id};
    return false;
  }

 private:
  // An open object bound to a record (fields set), or an open array bound to a list field (field
  // set) of the record target.
  struct Frame {
    const FieldList* fields = nullptr;
    const Field* field = nullptr;
    void* target = nullptr;
    std::string path;                // of this object or array; empty for the top-level value
    const Field* pending = nullptr;  // objects: the field the next value goes to, if any
    std::size_t count = 0;           // arrays: elements begun so far
  };

  // Where the value that starts now goes.
  struct Slot {
    enum Kind { kIgnored, kRoot, kText, kTexts, kRecords, kTextElement, kRecordElement } kind;
    Frame* frame = nullptr;        // the enclosing object or array
    const Field* field = nullptr;  // kText, kTexts, kRecords: the member's field
    std::size_t index = 0;         // list elements: their position
  };

  // Whether events are passed over: inside a value that no field takes, or after a type error.
  bool busy() const { return skipped_ > 0 || type_error.has_value(); }

  Slot take() {
    if (stack_.empty()) return Slot{.kind = Slot::kRoot};
    Frame& f = stack_.back();
    if (f.fields) {
      if (!f.pending) return Slot{.kind = Slot::kIgnored};
      switch (f.pending->kind) {
        case Field::Kind::kText:
          return Slot{.kind = Slot::kText, .frame = &f, .field = f.pending};
        case Field::Kind::kTextList:
          return Slot{.kind = Slot::kTexts, .frame = &f, .field = f.pending};
        case Field::Kind::kRecordList:
          return Slot{.kind = Slot::kRecords, .frame = &f, .field = f.pending};
      }
    }
    Slot::Kind kind =
        f.field->kind == Field::Kind::kTextList ? Slot::kTextElement : Slot::kRecordElement;
    return Slot{.kind = kind, .frame = &f, .index = f.count++};
  }

  bool scalar(const char* found) {
    if (busy()) return true;
    Slot s = take();
    if (s.kind != Slot::kIgnored) wrongType(s, found);
    return true;
  }

  bool end() {
    if (skipped_ > 0) {
      --skipped_;
    } else if (!type_error) {
      stack_.pop_back();
    }
    return true;
  }

  static std::string pathOf(const Slot& s) {
    if (s.kind == Slot::kRoot) return "";
    const std::string& outer = s.frame->path;
    if (!s.field) return outer + "[" + std::to_string(s.index) + "]";
    return outer.empty() ? std::string(s.field->name) : outer + "." + std::string(s.field->name);
  }

  static const char* expected(Slot::Kind kind) {
    switch (kind) {
      case Slot::kText:
      case Slot::kTextElement:
        return "a string";
      case Slot::kTexts:
        return "an array of strings";
      case Slot::kRecords:
        return "an array of objects";
      default:
        return "an object";
    }
  }

  void wrongType(const Slot& s, const char* found) {
    std::string path = pathOf(s);
    type_error = Error("wrong type for " + (path.empty() ? "the top-level value" : path) +
                       ": expected " + expected(s.kind) + ", got " + found);
  }

  const FieldList& root_fields_;
  void* root_;
  std::vector<Frame> stack_;
  std::size_t skipped_ = 0;  // depth inside a value that no field takes
};

// ---- Syntax error messages ----

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The character at s[off], as a quoted literal.
std::string describe(std::string_view s, std::size_t off) {
  if (s[off] == '\'') return R"('\'')";
  if (s[off] == '"') return R"('"')";
  std::string q = text::Quote(s.substr(off, text::DecodeRune(s, off).size));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// Whether s[off] broke off a literal (true, false, null) that had begun.
bool insideLiteral(std::string_view s, std::size_t off) {
  std::size_t begin = off;
  while (begin > 0 && s[begin - 1] >= 'a' && s[begin - 1] <= 'z') --begin;
  std::string_view run = s.substr(begin, off - begin);
  for (std::string_view literal : {"true", "false", "null"}) {
    if (!run.empty() && run.size() < literal.size() && literal.starts_with(run)) return true;
  }
  return false;
}

// nlohmann/json describes an error as "... syntax error while parsing <context> - <problem>" with
// "; expected <token>" at the end when the parser knew what it wanted. A <problem> of the form
// "unexpected <token>" means a whole token was read and did not fit; any other is the lexer's own,
// raised at the last character read.
struct Diagnosis {
  std::size_t offset;   // of the offending character in the prepared text
  std::string context;  // e.g. "looking for beginning of value"
};

Diagnosis diagnose(const Binder::SyntaxError& e, const Prepared& p) {
  std::string_view what = e.what;
  std::string_view problem;
  if (auto at = what.find("syntax error "); at != std::string_view::npos) {
    if (auto dash = what.find(" - ", at); dash != std::string_view::npos) {
      problem = what.substr(dash + 3);
    }
  }
  std::size_t offset = e.position > 0 ? e.position - 1 : 0;  // the last character read
  bool lexical = !problem.starts_with("unexpected ");
  if (!lexical) {
    std::string_view token = problem.substr(11);
    token = token.substr(0, token.find(';'));
    if (token == "true literal" || token == "null literal") {
      offset = e.position - 4;
    } else if (token == "false literal") {
      offset = e.position - 5;
    } else if (token == "string literal" || token == "number literal") {
      offset = e.position - e.token.size();
    }
  }

  if (lexical && offset < p.text().size()) {
    if (problem.starts_with("invalid string")) return {offset, "in string literal"};
    if (problem.starts_with("invalid number")) return {offset, "in numeric literal"};
    if (insideLiteral(p.original, p.originalOffset(offset))) return {offset, "in literal"};
  }

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kAfter = {{
      {"; expected string literal", "looking for beginning of object key string"},
      {"; expected ':'", "after object key"},
      {"; expected '}'", "after object key:value pair"},
      {"; expected ']'", "after array element"},
      {"; expected end of input", "after top-level value"},
  }};
  for (const auto& [suffix, context] : kAfter) {
    if (what.ends_with(suffix)) return {offset, std::string(context)};
  }
  return {offset, "looking for beginning of value"};
}

Error syntaxError(std::string_view original, std::size_t off, std::string_view context) {
  return Error("invalid character " + describe(original, off) + " " + std::string(context) +
               " at offset " + std::to_string(off));
}

}  // namespace

Result<> ReadInto(std::string_view text, bool whole, const FieldList& fields, void* record) {
  // nlohmann/json skips a byte-order mark; a leading 0xEF is never the start of a value.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    return std::unexpected(syntaxError(text, 0, "looking for beginning of value"));
  }

  Prepared p = prepare(text);
  Binder binder(fields, record);
  bool ok = false;
  try {
    std::string_view parsed = p.text();
    ok = nlohmann::json::sax_parse(parsed.begin(), parsed.end(), &binder,
                                   nlohmann::json::input_format_t::json, whole);
  } catch (const std::exception& e) {
    return Fail(std::string("reading JSON: ") + e.what());
  }

  if (!ok) {
    if (!binder.syntax_error) return Fail("reading JSON: parser stopped");
    const Binder::SyntaxError& e = *binder.syntax_error;
    if (e.id == 406) {  // number overflow; prepare should have turned every such number into 0
      std::size_t at = e.position >= e.token.size() ? e.position - e.token.size() : 0;
      return Fail("number out of range at offset " + std::to_string(p.originalOffset(at)));
    }
    Diagnosis d = diagnose(e, p);
    if (d.offset >= p.text().size()) {
      if (whole) return Fail("unexpected end of JSON input");
      return Fail(isBlank(text) ? "EOF" : "unexpected EOF");
    }
    return std::unexpected(syntaxError(text, p.originalOffset(d.offset), d.context));
  }

  // The parser takes a NUL byte for the end of the input; after a whole value it is trailing text
  // (inside strings it is already an error).
  if (whole) {
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
      return std::unexpected(syntaxError(text, nul, "after top-level value"));
    }
  }
  if (binder.type_error) return std::unexpected(*binder.type_error);
  return {};
}

}  // namespace rw::json
