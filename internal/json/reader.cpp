// Reading JSON onto records. nlohmann/json's SAX parser does the syntax; a small handler binds its
// events straight onto the record by the field table, so members are seen in document order,
// duplicates included, and nothing of a value that no field takes is kept. The handler's own stack
// only grows with the depth of the record types; deeper nesting is skipped by counting.
//
// nlohmann/json is stricter than our rules in three places, so the text is prepared before it
// sees it: invalid UTF-8 in strings becomes U+FFFD, escaped lone surrogates become \ufffd, and a
// number too large for a double (which nlohmann rejects, and whose value no record uses) becomes 0.
// Clean input, the common case, is passed on without a copy.
//
// When the parser refuses the text, its report is not used: syntaxError reads the original text
// again and names the fault in our own words, the same whatever the library says.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/syntax.h"
#include "text/ascii.h"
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

// The text handed to the parser.
struct Prepared {
  std::string_view original;
  bool changed = false;
  std::string copy;  // the text to parse, when anything was changed

  std::string_view text() const { return changed ? std::string_view(copy) : original; }
};

// The code unit of the escape \uXXXX starting at s[i], or -1 when there is none.
int escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = text::HexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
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
  if (j >= s.size() || !text::IsDigit(s[j])) return std::nullopt;
  long long magnitude = 0;  // the value is below 10^magnitude
  if (s[j] == '0') {
    ++j;
  } else {
    for (; j < s.size() && text::IsDigit(s[j]); ++j) ++magnitude;
  }
  if (j < s.size() && s[j] == '.') {
    ++j;
    if (j >= s.size() || !text::IsDigit(s[j])) return std::nullopt;
    while (j < s.size() && text::IsDigit(s[j])) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    bool negative = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) negative = s[j++] == '-';
    if (j >= s.size() || !text::IsDigit(s[j])) return std::nullopt;
    long long exponent = 0;
    for (; j < s.size() && text::IsDigit(s[j]); ++j) {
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
    } else if (c == '-' || text::IsDigit(c)) {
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

  bool null() override {
    if (busy()) return true;
    Slot s = take();
    switch (s.kind) {
      case Slot::kTexts:
        s.field->texts(s.frame->target)->clear();
        break;
      case Slot::kRecords:
      case Slot::kRecord:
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
      case Slot::kRecord: {
        void* inner = s.field->append(s.frame->target);
        std::string path = pathOf(s);
        stack_.push_back(
            Frame{.fields = s.field->element, .target = inner, .path = std::move(path)});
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

  // Stops the parse. What the parser says of the fault is left unread: syntaxError names it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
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
    enum Kind {
      kIgnored,
      kRoot,
      kText,
      kTexts,
      kRecords,
      kRecord,
      kTextElement,
      kRecordElement
    } kind;
    Frame* frame = nullptr;        // the enclosing object or array
    const Field* field = nullptr;  // kText, kTexts, kRecords, kRecord: the member's field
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
        case Field::Kind::kRecord:
          return Slot{.kind = Slot::kRecord, .frame = &f, .field = f.pending};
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

}  // namespace

Result<> ReadInto(std::string_view text, bool whole, const FieldList& fields, void* record) {
  Binder binder(fields, record);
  bool ok = false;
  // nlohmann/json passes over a byte-order mark; here it is a byte that cannot start a value.
  if (text.empty() || static_cast<unsigned char>(text[0]) != 0xEF) {
    Prepared p = prepare(text);
    try {
      std::string_view parsed = p.text();
      ok = nlohmann::json::sax_parse(parsed.begin(), parsed.end(), &binder,
                                     nlohmann::json::input_format_t::json, whole);
    } catch (const std::exception& e) {
      return Fail(std::string("reading JSON: ") + e.what());
    }
  }
  // The parser takes a NUL byte for the end of the input; after a whole value it is trailing text
  // (inside strings it is already an error).
  if (ok && whole && text.find('\0') != std::string_view::npos) ok = false;

  if (!ok) {
    if (std::optional<Error> e = syntaxError(text, whole)) return std::unexpected(*e);
    // Refused by the parser yet valid by our rules: prepare missed a case the parser refuses.
    return Fail("reading JSON: parser stopped");
  }
  if (binder.type_error) return std::unexpected(*binder.type_error);
  return {};
}

}  // namespace rw::json
