/*
 * Feeds literal JSON texts to Read and ReadPrefix and compares what comes back with an expected
 * record or an exact error message. Most cases sit in tables inside their test, and a loop runs
 * each row through the field table returned by docFields, which in turn refers to the one from
 * itemFields. Successful rows compare whole Doc values by their defaulted equality; failing rows
 * pass through errorOf and compare the full text. The last test swaps the literals for a directory
 * of files and checks general properties of each result instead of exact values. Tests share
 * nothing mutable, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "testing/files.h"

namespace rw::json {
namespace {

// A record of each kind of field the reader binds: texts, a list of texts, a list of records that
// keeps absent apart from empty.
struct Item {
  std::string Name;
  // A plain vector, so null and [] both end up as an empty list here, unlike Items below.
  std::vector<std::string> Tags;
  bool operator==(const Item&) const = default;
};

struct Doc {
  std::string Title;
  std::string Note;
  std::vector<std::string> Tags;
  // Disengaged after null or when the member is missing, engaged but empty after []. RecordList
  // needs the optional to keep the two apart.
  std::optional<std::vector<Item>> Items;
  // Compares every field, and a disengaged optional differs from an engaged empty one, so a reader
  // that confused null with [] would fail the comparison. A field added to Doc joins the
  // comparison by itself, but is not read until docFields lists it.
  bool operator==(const Doc&) const = default;
};

const Fields<Item>& itemFields() {
  // Static because the table in docFields keeps a pointer to this one, which must stay valid as
  // long as that table is used.
  static const Fields<Item> f{Text("name", &Item::Name), TextList("tags", &Item::Tags)};
  return f;
}

const Fields<Doc>& docFields() {
  // The order here is the order in which Write lays out members, and so how a failed comparison
  // prints. Calling itemFields() in the initializer finishes that table first, so it is also
  // destroyed after this one.
  static const Fields<Doc> f{Text("title", &Doc::Title), Text("note", &Doc::Note),
                             TextList("tags", &Doc::Tags),
                             RecordList("items", &Doc::Items, itemFields())};
  return f;
}

// Failing comparisons show the record as JSON.
void PrintTo(const Doc& d, std::ostream* os) {
  *os << Write(d, docFields(), false);
}

// Gives both outcomes as text, so an input that is wrongly accepted shows up as "(no error)"
// against the expected message, and error() is not called on a result that holds a value.
std::string errorOf(const Result<Doc>& r) {
  return r ? "(no error)" : r.error().message;
}

struct BindCase {
  std::string input;
  Doc want;
};

TEST(ReadTest, BindsMembersByTheReadingRules) {
  using Items = std::vector<Item>;
  // In the fourth place of an expected Doc, Items{} means a list that is present and empty, while
  // {} or std::nullopt means an absent one. Shorter rows leave the remaining fields empty or
  // absent. The huge numbers exercise the replacement made before parsing: 1e999 has one digit
  // plus exponent 999, giving magnitude 1000, above the limit of 308, so it is parsed as 0. 1e-999
  // gives -998 and is left alone.
  const BindCase cases[] = {
      {"null", {}},
      {" \t\r\n{}\n", {}},
      {R"({"title":"t","note":"n","tags":["a","b"],"items":[{"name":"x","tags":["y"]}]})",
       {"t", "n", {"a", "b"}, Items{{"x", {"y"}}}}},
      // Letter case is ignored under simple case folding (U+017F folds to s).
      {R"({"TITLE":"a","Note":"b","ITEMS":[{"NAME":"c"}]})", {"a", "b", {}, Items{{"c", {}}}}},
      {"{\"TAG\xC5\xBF\":[\"x\"]}", {"", "", {"x"}, std::nullopt}},
      // The later of two members counts, whatever their letter case.
      {R"({"title":"a","Title":"b"})", {"b", "", {}, std::nullopt}},
      {R"({"Title":"a","title":"b"})", {"b", "", {}, std::nullopt}},
      {R"({"tags":["a","b"],"tags":["c"]})", {"", "", {"c"}, std::nullopt}},
      {R"({"items":[{"name":"a","tags":["t"]}],"items":[{"name":"b"}]})",
       {"", "", {}, Items{{"b", {}}}}},
      // null: a text keeps its value, a list becomes absent, an element is an empty one.
      {R"({"title":"a","title":null})", {"a", "", {}, std::nullopt}},
      {R"({"items":[{}],"items":null})", {}},
      {R"({"tags":["a"],"tags":null})", {}},
      {R"({"items":[]})", {"", "", {}, Items{}}},
      {R"({"items":[null,{"name":null}]})", {"", "", {}, Items{{}, {}}}},
      {R"({"tags":["a",null,"b"]})", {"", "", {"a", "", "b"}, std::nullopt}},
      // Members that name no field are passed over, whatever they hold.
      {R"({"x":1,"y":[true,{"title":7}],"z":{"items":"no"},"title":"t","w":null})",
       {"t", "", {}, std::nullopt}},
      {R"({"items":[{"name":"a","extra":{"deep":[[[]]]}}]})", {"", "", {}, Items{{"a", {}}}}},
      // Numbers too large for a double are still valid JSON.
      {R"({"big":1e999,"neg":-1E+400,"title":"t","small":1e-999})", {"t", "", {}, std::nullopt}},
      {R"({"big":)" + std::string(400, '9') + R"(.5,"title":"t"})", {"t", "", {}, std::nullopt}},
  };
  for (const BindCase& c : cases) {
    Result<Doc> got = Read(c.input, docFields());
    // Must be an ASSERT, since the next line dereferences got. The streamed operands are evaluated
    // only on failure, so error() is not touched when there is a value.
    ASSERT_TRUE(got) << c.input << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

TEST(ReadTest, ExactNameWinsOverFoldedOne) {
  struct Pair {
    std::string Lower, Upper;
  };
  // Both names are equal under case folding, and "key" is listed first. "KEY" still reaches Upper
  // because find tries exact matches over the whole table before any folded one. "Key" has no
  // exact match and goes to the first folded one, Lower. With folding alone, both values would
  // land in Lower and Upper would stay empty.
  static const Fields<Pair> fields{Text("key", &Pair::Lower), Text("KEY", &Pair::Upper)};
  Result<Pair> got = Read(R"({"KEY":"u","Key":"l"})", fields);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Upper, "u");
  EXPECT_EQ(got->Lower, "l");
}

TEST(ReadTest, DecodesStringsLeniently) {
  struct Case {
    std::string literal;  // a JSON string literal
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {R"("a\u0026b\"\\\/\b\f\n\r\t")", "a&b\"\\/\b\f\n\r\t"},
      {R"("\ud83d\ude00\u00e9")", "\xF0\x9F\x98\x80\xC3\xA9"},
      // Escaped lone surrogates read as U+FFFD; a valid pair after a lone one is kept.
      {R"("\ud800")", fffd},
      {R"("x\udc00y")", "x" + fffd + "y"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      // Each byte that is not valid UTF-8 reads as U+FFFD; valid characters stay.
      {"\"\xFF\xFE\"", fffd + fffd},
      {"\"a\xE2\x82\"", "a" + fffd + fffd},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"\"\xC0\xAF\xEF\xBF\xBD\"", fffd + fffd + fffd},
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
  };
  for (const Case& c : cases) {
    // Both entry points must repair strings alike, although they differ in how they treat the end
    // of the text.
    for (bool whole : {true, false}) {
      std::string input = R"({"title":)" + c.literal + "}";
      Result<Doc> got = whole ? Read(input, docFields()) : ReadPrefix(input, docFields());
      ASSERT_TRUE(got) << c.literal << ": " << got.error().message;
      EXPECT_EQ(got->Title, c.want) << c.literal;
    }
  }
  // In member names too.
  Result<Doc> got = Read("{\"\xFF\":1,\"\\udc00\":2,\"title\":\"t\"}", docFields());
  // Both odd names turn into U+FFFD, which matches no field, so their numbers are passed over
  // rather than reported as wrong types.
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Title, "t");
}

struct ErrorCase {
  std::string input;
  std::string want;
};

TEST(ReadTest, WrongTypesNameTheMemberAndTheExpectedType) {
  // Paths use the table's spelling, so "Note" is reported as note. They grow with each bound
  // container: the second element of items gives items[1], and its member gives items[1].tags.
  // Once an error is recorded, later events are ignored, so the contents of a misplaced object or
  // array add nothing to the message.
  const ErrorCase cases[] = {
      {R"({"title":1})", "wrong type for title: expected a string, got a number"},
      {R"({"Note":true})", "wrong type for note: expected a string, got a boolean"},
      {R"({"title":{"a":"b"}})", "wrong type for title: expected a string, got an object"},
      {R"({"tags":"a"})", "wrong type for tags: expected an array of strings, got a string"},
      {R"({"tags":["a",2]})", "wrong type for tags[1]: expected a string, got a number"},
      {R"({"tags":[["a"]]})", "wrong type for tags[0]: expected a string, got an array"},
      {R"({"items":{}})", "wrong type for items: expected an array of objects, got an object"},
      {R"({"items":[{},[]]})", "wrong type for items[1]: expected an object, got an array"},
      {R"({"items":[{"name":"a"},{"tags":"x"}]})",
       "wrong type for items[1].tags: expected an array of strings, got a string"},
      {R"({"items":[{"tags":["a",false]}]})",
       "wrong type for items[0].tags[1]: expected a string, got a boolean"},
      {"[]", "wrong type for the top-level value: expected an object, got an array"},
      {R"("text")", "wrong type for the top-level value: expected an object, got a string"},
      {"12", "wrong type for the top-level value: expected an object, got a number"},
      // The first one met is reported.
      {R"({"title":1,"note":true})", "wrong type for title: expected a string, got a number"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(errorOf(Read(c.input, docFields())), c.want) << c.input;
    // Text after the value must not hide or alter a type error found inside it.
    EXPECT_EQ(errorOf(ReadPrefix(c.input + " trailing", docFields())), c.want) << c.input;
  }
}

TEST(ReadTest, SyntaxErrorsNameTheCharacterAndItsOffset) {
  // Offsets start at 0. In {"a":01} the zero is a complete number at offset 5, so the 1 at offset
  // 6 is what gets reported. In the row with FF FE the closing brace is at byte 15 of the input;
  // each bad byte grows to three in the repaired copy, where the brace would be at 19. Inputs
  // holding a NUL pass their length explicitly, since a plain literal would end there.
  const ErrorCase cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {R"({"title":"ab)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}",
       R"(invalid character '\ufeff' looking for beginning of value at offset 0)"},
      {"{}x", "invalid character 'x' after top-level value at offset 2"},
      {"{} {}", "invalid character '{' after top-level value at offset 3"},
      {std::string("{}\0", 3), R"(invalid character '\x00' after top-level value at offset 2)"},
      {std::string("[\0]", 3),
       R"(invalid character '\x00' looking for beginning of value at offset 1)"},
      {"  }", "invalid character '}' looking for beginning of value at offset 2"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"{,}", "invalid character ',' looking for beginning of object key string at offset 1"},
      {"{'a':1}",
       R"(invalid character '\'' looking for beginning of object key string at offset 1)"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair at offset 7)"},
      {R"({"a":true false})", "invalid character 'f' after object key:value pair at offset 10"},
      {R"({"a":1 null})", "invalid character 'n' after object key:value pair at offset 7"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"[1x]", "invalid character 'x' after array element at offset 2"},
      {R"({"a":tru})", "invalid character '}' in literal at offset 8"},
      {R"({"a":nul1})", "invalid character '1' in literal at offset 8"},
      {R"({"a":truex})", "invalid character 'x' after object key:value pair at offset 9"},
      {R"({"a":x})", "invalid character 'x' looking for beginning of value at offset 5"},
      {R"({"a":"\x"})", "invalid character 'x' in string literal at offset 7"},
      {"{\"a\":\"b\tc\"}", R"(invalid character '\t' in string literal at offset 7)"},
      {R"({"a":1.})", "invalid character '}' in numeric literal at offset 7"},
      {R"({"a":-})", "invalid character '}' in numeric literal at offset 6"},
      {R"({"a":01})", "invalid character '1' after object key:value pair at offset 6"},
      {"{\"a\":\xC3\xA9}",
       "invalid character '\xC3\xA9' looking for beginning of value at offset 5"},
      {"{\"a\":\xFF}", R"(invalid character '\xff' looking for beginning of value at offset 5)"},
      // Offsets count the bytes of the original text, before any repair of the strings.
      {"{\"\xFF\xFE\":\"\\ud800\",}",
       "invalid character '}' looking for beginning of object key string at offset 15"},
      {R"({"a":1e999,})",
       "invalid character '}' looking for beginning of object key string at offset 11"},
      {R"({"a":1-1e999})", "invalid character '-' after object key:value pair at offset 6"},
      // Syntax is checked for the whole value before any type is.
      {R"({"title":1,})",
       "invalid character '}' looking for beginning of object key string at offset 11"},
      {R"([1,2)", "unexpected end of JSON input"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(errorOf(Read(c.input, docFields())), c.want) << c.input;
  }
}

TEST(ReadPrefixTest, ReadsOneValueAndIgnoresTheRest) {
  // The NUL row is valid here because ReadInto rejects a NUL outside the value only when the whole
  // text must be one value.
  const BindCase cases[] = {
      {R"({"title":"a"} {"title":"b"})", {"a", "", {}, std::nullopt}},
      {R"({"title":"a"}garbage)", {"a", "", {}, std::nullopt}},
      {"null}", {}},
      {std::string("{}\0junk", 7), {}},
      {"\n{}\n", {}},
  };
  for (const BindCase& c : cases) {
    Result<Doc> got = ReadPrefix(c.input, docFields());
    ASSERT_TRUE(got) << c.input << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

TEST(ReadPrefixTest, TellsAnEmptyBodyFromACutOne) {
  // "EOF" means no value had begun; a lone "-" already counts as a value cut short.
  const ErrorCase cases[] = {
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"title":"ab)", "unexpected EOF"},
      {R"({"title":"\u12)", "unexpected EOF"},
      {R"({"title":nul)", "unexpected EOF"},
      {R"({"title":1.5e)", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {R"({"title":1,)", "unexpected EOF"},  // cut short beats the type error
      {"\xEF\xBB\xBF{}",
       R"(invalid character '\ufeff' looking for beginning of value at offset 0)"},
      {"}", "invalid character '}' looking for beginning of value at offset 0"},
      {std::string("\0", 1),
       R"(invalid character '\x00' looking for beginning of value at offset 0)"},
      {R"({"title" "a"})", R"(invalid character '"' after object key at offset 9)"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(errorOf(ReadPrefix(c.input, docFields())), c.want) << c.input;
  }
}

TEST(ReadTest, DeepNestingNeitherOverflowsNorHides) {
  // Deep enough that a reader recursing once per level would be likely to exhaust the call stack.
  // Binder only counts levels it does not bind.
  const std::size_t depth = 200'000;
  std::string open(depth, '['), close(depth, ']');
  // The outermost bracket is already a wrong type for a Doc, yet the missing closing brackets win,
  // because syntax is judged first.
  EXPECT_EQ(errorOf(Read(open, docFields())), "unexpected end of JSON input");
  EXPECT_EQ(errorOf(ReadPrefix(open, docFields())), "unexpected EOF");
  EXPECT_EQ(errorOf(Read(open + close, docFields())),
            "wrong type for the top-level value: expected an object, got an array");

  // No field takes "deep", so the skip count rises to 200,000 and must fall back to exactly 0 for
  // title to be bound.
  Result<Doc> got = Read(R"({"deep":)" + open + close + R"(,"title":"t"})", docFields());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Title, "t");

  EXPECT_EQ(errorOf(Read(R"({"tags":[)" + open + close + "]}", docFields())),
            "wrong type for tags[0]: expected a string, got an array");
}

// The JSONTestSuite corpus: y_ files are valid JSON, n_ files are not, i_ files may be either.
bool isSyntaxError(const std::string& message) {
  // Recognises the two forms of syntax message from Read; the "EOF" wording of ReadPrefix is not
  // covered.
  return message.starts_with("invalid character ") || message == "unexpected end of JSON input";
}

TEST(JSONTestSuite, EveryFileReadsAsItsKindSays) {
  // The corpus is kept beside the repository, not in it; CI always has it.
  if (!std::filesystem::is_directory(RINGWARD_JSONTESTSUITE)) {
    // On CI a missing corpus is a failure, so this check cannot drop out unnoticed; elsewhere the
    // test is skipped. Any value of the variable counts, even an empty one.
    if (std::getenv("CI")) FAIL() << "no JSONTestSuite corpus at " RINGWARD_JSONTESTSUITE;
    GTEST_SKIP() << "skipped: no JSONTestSuite corpus at " RINGWARD_JSONTESTSUITE
                 << " (it comes with the shared folder beside the checkout)";
  }
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(RINGWARD_JSONTESTSUITE)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    std::string data = rw::testing::Slurp(entry.path());
    ++seen;

    Result<Doc> whole = Read(data, docFields());
    Result<Doc> prefix = ReadPrefix(data, docFields());
    // The result of ReadPrefix is not checked for these files, since an invalid text may still
    // begin with a complete value, as {}x does.
    if (name.starts_with("n_")) {
      ASSERT_FALSE(whole) << name << " was accepted";
      // A type error would be wrong here: it is reported only after the syntax has passed.
      EXPECT_TRUE(isSyntaxError(whole.error().message)) << name << ": " << whole.error().message;
    } else if (name.starts_with("y_") && !whole) {
      // Valid files need not have the shape of a Doc, so a type error is acceptable for them but a
      // syntax error is not. Files marked i_ may go either way and meet only the check below.
      EXPECT_TRUE(whole.error().message.starts_with("wrong type for "))
          << name << ": " << whole.error().message;
    }
    // A value the whole-text reading accepts is accepted from the start of a body as well.
    if (whole) {
      EXPECT_TRUE(prefix) << name << ": " << prefix.error().message;
    }
  }
  // Keeps an empty or badly incomplete directory from passing because the loop had little to
  // check.
  EXPECT_GT(seen, 300);
}

}  // namespace
}  // namespace rw::json
