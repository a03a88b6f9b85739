// The JSON writer: our own layout and escaping rather than nlohmann/json's dump, so that the file
// layout and the HTML-safe escapes stay exactly as the connector's readers expect them.

#include <cstddef>
#include <string>
#include <string_view>

#include "json/json.h"
#include "text/escape.h"
#include "text/text.h"

namespace rw::json {

// Bytes below 0x80 are handled one at a time; from 0x80 up a whole rune is decoded, then escaped
// or copied unchanged, and i moves on by its size.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20 || c == '"' || c == '\\') {
            text::AppendEscape(out, c, text::kJSONEscapes);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    text::Rune r = text::DecodeRune(s, i);
    // The size tells an invalid byte from a real U+FFFD in the text, which takes three bytes and
    // is copied as it is.
    if (r.value == text::kReplacement && r.size == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028) {
      out += "\\u2028";
    } else if (r.value == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

// Puts the comma and line break due before a value or key. counts_ holds one entry count per open
// object or array, so its size is the nesting depth.
void Writer::beginValue() {
  if (after_key_) {  // the value of a member goes on the member's line
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (indented_) {
    out_ += '\n';
    out_.append(2 * counts_.size(), ' ');
  }
}

void Writer::open(char c) {
  beginValue();
  out_ += c;
  counts_.push_back(0);
}

// The count is popped before indenting, so the bracket lines up with the line that opened it; an
// empty container stays [] or {}. Something must be open, since back() needs an element.
void Writer::close(char c) {
  std::size_t entries = counts_.back();
  counts_.pop_back();
  if (entries > 0 && indented_) {
    out_ += '\n';
    out_.append(2 * counts_.size(), ' ');
  }
  out_ += c;
}

void Writer::BeginObject() {
  open('{');
}
void Writer::EndObject() {
  close('}');
}
void Writer::BeginArray() {
  open('[');
}
void Writer::EndArray() {
  close(']');
}

// The key is counted as the entry; after_key_ then spares its value a second count and comma.
void Writer::Key(std::string_view name) {
  beginValue();
  AppendString(out_, name);
  out_ += indented_ ? ": " : ":";
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  beginValue();
  AppendString(out_, s);
}

void Writer::Null() {
  beginValue();
  out_ += "null";
}

// Members come out in table order, and a field's write may add nothing, as for one omitted when
// empty.
void WriteRecord(Writer& w, const FieldList& fields, const void* record) {
  w.BeginObject();
  for (const Field& f : fields.fields()) f.write(record, w);
  w.EndObject();
}

}  // namespace rw::json
