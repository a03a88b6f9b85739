// JSON reading and writing for the connector's records. A record type declares its JSON form once,
// as a table of fields (Fields<R>: member name, where the value lives, whether it is left out when
// empty); Read and ReadPrefix bind a JSON text onto a fresh record by that table, and Write lays a
// record out by it, indented for files or compact for HTTP replies.
//
// Reading rules: member names are matched to fields exactly, else under Unicode simple case
// folding; other members are ignored; when a member occurs twice the later one counts; null leaves
// a text unchanged and makes a list absent; a value of the wrong JSON type fails with a message
// naming the member's path (e.g. actions[0].states) and the expected type, but only once the whole
// value has been found syntactically valid. Invalid UTF-8 in strings and escaped lone surrogates
// read as U+FFFD. Syntax errors name the offending character and its byte offset.
//
// Everything here is a pure function of its arguments or a value owned by the caller; any thread
// may call it. Field tables are immutable once built and may be shared between threads.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace rw::json {

// Builds one JSON text. In the indented layout every member and element starts on its own line,
// two spaces deeper than its container, a member name is followed by ": ", and an empty array or
// object stays on one line ("[]"). The compact form has no white space at all. No line feed follows
// the outermost value. Calls must form one well-nested value; Key only directly inside an object.
class Writer {
 public:
  explicit Writer(bool indented) : indented_(indented) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member of the innermost object.
  void Key(std::string_view name);
  void String(std::string_view s);
  void Null();

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beginValue();
  void open(char c);
  void close(char c);

  std::string out_;
  bool indented_;
  std::vector<std::size_t> counts_;  // entries written so far in each open object or array
  bool after_key_ = false;
};

// Appends s as a JSON string literal: quotation mark and backslash escaped with a backslash;
// \b \f \n \r \t; other characters below U+0020 as \u00xx; "<", ">" and "&" as \u003c, \u003e and
// \u0026 (safe inside HTML); U+2028 and U+2029 escaped; each byte that is not part of valid UTF-8
// as \ufffd; every other character as it is.
void AppendString(std::string& out, std::string_view s);

// Whether a field is written when its text is empty or its list has no elements; kNull writes an
// empty text as null (reading null leaves a text as it was, so it reads back empty).
enum class Empty { kWrite, kOmit, kNull };

class FieldList;

// One member of a record's JSON form. Built by Text, TextList and RecordList below, which bind the
// type-erased record pointers to the right member of the right type. The name is not copied: pass
// a literal.
struct Field {
  enum class Kind { kText, kTextList, kRecordList, kRecord };

  std::string_view name;
  Kind kind;
  // kText: the field's text.
  std::function<std::string*(void* record)> text;
  // kTextList: the field's list.
  std::function<std::vector<std::string>*(void* record)> texts;
  // kRecordList: null makes the list absent, "[" present and empty, and each element appends a
  // fresh record (returned) described by element.
  // kRecord: null makes the record absent, and an object fills a fresh one (append) described by
  // element.
  std::function<void(void* record)> clear;
  std::function<void(void* record)> start;
  std::function<void*(void* record)> append;
  const FieldList* element = nullptr;
  // Writes the member (name and value) unless it is left out.
  std::function<void(const void* record, Writer& w)> write;
};

// The fields of one record type, in the order of the members when written.
class FieldList {
 public:
  const std::vector<Field>& fields() const { return fields_; }
  // The field for a member name: exact match first, else equal under simple case folding.
  const Field* find(std::string_view name) const;

 protected:
  std::vector<Field> fields_;
};

// A Field that belongs to a record of type R, so that a table cannot mix records.
template <class R>
struct Member : Field {};

// The JSON form of record type R. Must outlive every table that names it as an element (make it a
// function-local static).
template <class R>
class Fields : public FieldList {
 public:
  Fields(std::initializer_list<Member<R>> members) {
    for (const Member<R>& m : members) fields_.push_back(m);
  }
};

// A text member.
template <class R>
Member<R> Text(std::string_view name, std::string R::*m, Empty empty = Empty::kWrite) {
  Member<R> f;
  f.name = name;
  f.kind = Field::Kind::kText;
  f.text = [m](void* r) { return &(static_cast<R*>(r)->*m); };
  f.write = [name, m, empty](const void* r, Writer& w) {
    const std::string& s = static_cast<const R*>(r)->*m;
    if (s.empty() && empty == Empty::kOmit) return;
    w.Key(name);
    if (s.empty() && empty == Empty::kNull) {
      w.Null();
    } else {
      w.String(s);
    }
  };
  return f;
}

// A list-of-texts member; an absent list reads and writes as an empty one.
template <class R>
Member<R> TextList(std::string_view name, std::vector<std::string> R::*m,
                   Empty empty = Empty::kWrite) {
  Member<R> f;
  f.name = name;
  f.kind = Field::Kind::kTextList;
  f.texts = [m](void* r) { return &(static_cast<R*>(r)->*m); };
  f.write = [name, m, empty](const void* r, Writer& w) {
    const std::vector<std::string>& list = static_cast<const R*>(r)->*m;
    if (list.empty() && empty == Empty::kOmit) return;
    w.Key(name);
    w.BeginArray();
    for (const std::string& s : list) w.String(s);
    w.EndArray();
  };
  return f;
}

// Writes the record, of the type that fields describes, as an object.
void WriteRecord(Writer& w, const FieldList& fields, const void* record);

// A list-of-records member that keeps absent (written null) apart from empty (written []).
template <class R, class E>
Member<R> RecordList(std::string_view name, std::optional<std::vector<E>> R::*m,
                     const Fields<E>& element) {
  Member<R> f;
  f.name = name;
  f.kind = Field::Kind::kRecordList;
  f.clear = [m](void* r) { (static_cast<R*>(r)->*m).reset(); };
  f.start = [m](void* r) { (static_cast<R*>(r)->*m).emplace(); };
  f.append = [m](void* r) -> void* { return &(static_cast<R*>(r)->*m)->emplace_back(); };
  f.element = &element;
  f.write = [name, m, &element](const void* r, Writer& w) {
    const std::optional<std::vector<E>>& list = static_cast<const R*>(r)->*m;
    w.Key(name);
    if (!list) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const E& e : *list) WriteRecord(w, element, &e);
    w.EndArray();
  };
  return f;
}

// A member holding one record, or null when it is absent.
template <class R, class E>
Member<R> Record(std::string_view name, std::optional<E> R::*m, const Fields<E>& element) {
  Member<R> f;
  f.name = name;
  f.kind = Field::Kind::kRecord;
  f.clear = [m](void* r) { (static_cast<R*>(r)->*m).reset(); };
  f.append = [m](void* r) -> void* { return &(static_cast<R*>(r)->*m).emplace(); };
  f.element = &element;
  f.write = [name, m, &element](const void* r, Writer& w) {
    const std::optional<E>& value = static_cast<const R*>(r)->*m;
    w.Key(name);
    if (value) {
      WriteRecord(w, element, &*value);
    } else {
      w.Null();
    }
  };
  return f;
}

// The type-erased core of Read and ReadPrefix; record points to a fresh record of the type that
// fields describes.
Result<> ReadInto(std::string_view text, bool whole, const FieldList& fields, void* record);

// Reads text, which must be exactly one JSON value optionally surrounded by JSON white space
// (space, tab, CR, LF), into a fresh record. An object fills the record and null leaves it empty. A
// byte-order mark or any text after the value is a syntax error; so is a value cut short
// ("unexpected end of JSON input").
template <class R>
Result<R> Read(std::string_view text, const Fields<R>& fields) {
  R record{};
  if (auto r = ReadInto(text, true, fields, &record); !r) return std::unexpected(r.error());
  return record;
}

// Reads one JSON value from the start of body into a fresh record, ignoring whatever follows it.
// An empty or all-blank body fails with "EOF", a value cut short with "unexpected EOF".
template <class R>
Result<R> ReadPrefix(std::string_view body, const Fields<R>& fields) {
  R record{};
  if (auto r = ReadInto(body, false, fields, &record); !r) return std::unexpected(r.error());
  return record;
}

// The record as a JSON object, members in table order.
template <class R>
std::string Write(const R& record, const Fields<R>& fields, bool indented) {
  Writer w(indented);
  WriteRecord(w, fields, &record);
  return w.Take();
}

}  // namespace rw::json
