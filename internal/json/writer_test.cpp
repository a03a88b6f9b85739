/*
 * Checks the JSON writer from the bottom up: string escaping, then the layout made by direct
 * Writer calls, then whole records written through field tables. The record tests share small
 * structs and the tables that describe them, and compare the output with exact text. Some also
 * read the output back and expect an equal record, so writing and reading are held to the same
 * tables.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace rw::json {
namespace {

TEST(AppendStringTest, EscapesAsTheReadersExpect) {
  struct Case {
    std::string in;
    std::string want;  // without the surrounding quotation marks
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\"\\/", R"(\"\\/)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"<a href=\"x?a=1&b=2\">", R"(\u003ca href=\"x?a=1\u0026b=2\"\u003e)"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // the neighbours stay
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      // Every byte that is not part of valid UTF-8 becomes one \ufffd.
      {"a\xFF"
       "b",
       R"(a\ufffdb)"},
      {"\xE2\x82", R"(\ufffd\ufffd)"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},            // an encoded surrogate
      {"\xC0\xAF", R"(\ufffd\ufffd)"},                      // an overlong form
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that the function appends and leaves what is already
    // there.
    std::string out = "x";
    AppendString(out, c.in);
    EXPECT_EQ(out, "x\"" + c.want + "\"") << testing::PrintToString(c.in);
  }
}

// Writes {"a": "1", "list": [[], {}, ["x", null]], "obj": {"k": []}, "z": null}.
std::string sample(bool indented) {
  Writer w(indented);
  w.BeginObject();
  w.Key("a");
  w.String("1");
  w.Key("list");
  w.BeginArray();
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.String("x");
  w.Null();
  w.EndArray();
  w.EndArray();
  w.Key("obj");
  w.BeginObject();
  w.Key("k");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  w.Key("z");
  w.Null();
  w.EndObject();
  return w.Take();
}

// Indentation is two spaces per open container: "x" stands inside the outer object, the list and
// the inner array, so it gets 2 * 3 = 6. Empty containers stay on one line even when indented.
TEST(WriterTest, LaysOutIndentedAndCompact) {
  EXPECT_EQ(sample(true),
            "{\n"
            "  \"a\": \"1\",\n"
            "  \"list\": [\n"
            "    [],\n"
            "    {},\n"
            "    [\n"
            "      \"x\",\n"
            "      null\n"
            "    ]\n"
            "  ],\n"
            "  \"obj\": {\n"
            "    \"k\": []\n"
            "  },\n"
            "  \"z\": null\n"
            "}");
  EXPECT_EQ(sample(false), R"({"a":"1","list":[[],{},["x",null]],"obj":{"k":[]},"z":null})");
}

TEST(WriterTest, EscapesMemberNames) {
  Writer w(false);
  w.BeginObject();
  w.Key("a<b");
  w.String("");
  w.EndObject();
  EXPECT_EQ(w.text(), R"({"a\u003cb":""})");
}

struct Step {
  std::string Name;
  std::vector<std::string> Tags;
  bool operator==(const Step&) const = default;
};

// Steps is optional so that an absent list, written null, stays distinct from an empty one,
// written []. The defaulted comparison lets the round-trip test check all the members at once.
struct Plan {
  std::string Title;
  std::string Note;
  std::vector<std::string> Tags;
  std::vector<std::string> Always;
  std::optional<std::vector<Step>> Steps;
  bool operator==(const Plan&) const = default;
};

// The table is a function-local static, built on the first call and shared by every later one.
const Fields<Step>& stepFields() {
  static const Fields<Step> f{Text("name", &Step::Name),
                              TextList("tags", &Step::Tags, Empty::kOmit)};
  return f;
}

// The order here is the order of the output. Note and Tags vanish when empty, while Title and
// Always are written even then, as "" and [].
const Fields<Plan>& planFields() {
  static const Fields<Plan> f{Text("title", &Plan::Title), Text("note", &Plan::Note, Empty::kOmit),
                              TextList("tags", &Plan::Tags, Empty::kOmit),
                              TextList("always", &Plan::Always),
                              RecordList("steps", &Plan::Steps, stepFields())};
  return f;
}

// The default Plan shows each rule for empty members at once: title and always are kept, note and
// tags are left out, and the absent steps become null.
TEST(WriteTest, FollowsTheTableOrderAndOmissions) {
  struct Case {
    Plan plan;
    std::string want;
  };
  using Steps = std::vector<Step>;
  const Case cases[] = {
      {{}, R"({"title":"","always":[],"steps":null})"},
      {{"", "", {}, {}, Steps{}}, R"({"title":"","always":[],"steps":[]})"},
      {{"t", "n", {"a"}, {"b"}, Steps{{}, {"s", {"x", "y"}}}},
       R"({"title":"t","note":"n","tags":["a"],"always":["b"],"steps":[{"name":""},)"
       R"({"name":"s","tags":["x","y"]}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(c.plan, planFields(), false), c.want);
  }
  // The omitted note and tags leave no stray comma or blank line, because a member that is not
  // written never reaches the writer's entry count.
  EXPECT_EQ(Write(Plan{"t", "", {}, {}, Steps{{"s", {}}}}, planFields(), true),
            "{\n"
            "  \"title\": \"t\",\n"
            "  \"always\": [],\n"
            "  \"steps\": [\n"
            "    {\n"
            "      \"name\": \"s\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// A nullable text and a record that may be absent: both written null when empty or absent, and
// read back the same.
struct Team {
  std::string Name;
  std::string Motto;
  std::optional<Step> Lead;
  bool operator==(const Team&) const = default;
};

// An empty motto is written as null rather than dropped, so the member is present in every output.
const Fields<Team>& teamFields() {
  static const Fields<Team> f{Text("name", &Team::Name), Text("motto", &Team::Motto, Empty::kNull),
                              Record("lead", &Team::Lead, stepFields())};
  return f;
}

TEST(WriteTest, NullForAnEmptyNullableTextAndAnAbsentRecord) {
  const std::pair<Team, std::string> cases[] = {
      {{}, R"({"name":"","motto":null,"lead":null})"},
      {{"a", "m", Step{}}, R"({"name":"a","motto":"m","lead":{"name":""}})"},
      {{"a", "", Step{"s", {"x"}}},
       R"({"name":"a","motto":null,"lead":{"name":"s","tags":["x"]}})"},
  };
  // The empty motto goes out as null and must come back as an empty string, or the comparison with
  // the original fails.
  for (const auto& [team, want] : cases) {
    EXPECT_EQ(Write(team, teamFields(), false), want);
    Result<Team> back = Read(want, teamFields());
    ASSERT_TRUE(back) << want << ": " << back.error().message;
    EXPECT_EQ(*back, team) << want;
  }
  // A later member replaces the record whole; a wrong type inside it names its path.
  Result<Team> twice =
      Read(R"({"lead":{"name":"a","tags":["t"]},"lead":{"name":"b"}})", teamFields());
  ASSERT_TRUE(twice) << twice.error().message;
  // The second lead has no tags, so an empty list here proves that "t" from the first was not
  // merged in.
  EXPECT_EQ(twice->Lead, (Step{"b", {}}));
  EXPECT_EQ(Read(R"({"lead":{"name":1}})", teamFields()).error().message,
            "wrong type for lead.name: expected a string, got a number");
  EXPECT_EQ(Read(R"({"lead":[]})", teamFields()).error().message,
            "wrong type for lead: expected an object, got an array");
}

TEST(WriteTest, WhatIsWrittenReadsBackTheSame) {
  using Steps = std::vector<Step>;
  // The third plan mixes HTML characters, quotes, a backslash, control characters, U+2028 and
  // runes of two and four bytes, so both escaped and copied text make the trip.
  const Plan plans[] = {
      {},
      {"", "", {}, {}, Steps{}},
      {"a&b <c> \"q\" \\ \n\t\x01 \xE2\x80\xA8 \xC3\xA9 \xF0\x9F\x98\x80",
       "n",
       {"", " "},
       {"x"},
       Steps{{"s1", {"ringing"}}, {}}},
  };
  for (bool indented : {true, false}) {
    for (const Plan& p : plans) {
      std::string text = Write(p, planFields(), indented);
      Result<Plan> back = Read(text, planFields());
      // The assertion ends the test on a failed read, before the result is dereferenced below.
      ASSERT_TRUE(back) << text << ": " << back.error().message;
      EXPECT_EQ(*back, p) << text;
    }
  }
}

}  // namespace
}  // namespace rw::json
