/*
 * Tests trigger matching, number normalisation, expansion, the refusal of call values that would
 * begin an argument, and dispatch with its log lines. Most tests walk a table of cases; those for
 * normalisation and expansion come from a JSON file found through RINGWARD_RULE_CASES. The
 * dispatch order test uses a runner registered here during static initialisation, which notes each
 * run in a shared vector, while a log capture collects the lines to compare. The default country
 * is process-wide, so tests set it through a guard object that clears it again.
 */
#include "actions/actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log/capture.h"
#include "testing/files.h"
#include "text/text.h"

namespace rw::actions {
namespace {

using config::ActionConfig;

using LogCapture = log::Capture;

// Sets the default country for one scope. The destructor clears the code and does not restore the
// earlier one, so an inner guard would leave an outer one without its country.
class DefaultCountry {
 public:
  explicit DefaultCountry(std::string_view code) { SetDefaultCountry(code); }
  ~DefaultCountry() { SetDefaultCountry(""); }
};

TEST(InOrEmpty, TrimsAndFoldsTheEntriesOnly) {
  using L = std::vector<std::string>;
  // The entry is trimmed and folded, the value only folded. The entry "  " therefore accepts ""
  // because it trims to nothing, while "ringing" refuses "".
  struct Case {
    L list;
    std::string value;
    bool want;
  } cases[] = {
      {{}, "ringing", true},
      {{}, "", true},
      {{"ringing"}, "ringing", true},
      {{"  RINGING\t"}, "ringing", true},
      {{"answered", "Ringing"}, "ringing", true},
      {{"ringing"}, " ringing", false},
      {{"ringing"}, "", false},
      {{"  "}, "", true},
      {{""}, "x", false},
      {{"\u00a0inbound\u2003"}, "INBOUND", true},
      {{"\u212a"}, "k", true},              // Kelvin sign folds to k
      {{"stra\u00dfe"}, "strasse", false},  // no one-to-many folding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inOrEmpty(c.list, c.value), c.want)
        << "value [" << c.value << "] first entry [" << (c.list.empty() ? "" : c.list[0]) << "]";
  }
}

// The cases of a rule that the configuration page's copy of it (internal/server/page/rules.js) is
// tested against too, so that its previews show what the connector runs.
nlohmann::json sharedCases(const char* rule) {
  // A relative path is resolved against the working directory of the test run.
  const std::string text = rw::testing::Slurp(std::filesystem::absolute(RINGWARD_RULE_CASES));
  // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. On empty
  // text the parse below then throws, which also fails the test.
  EXPECT_FALSE(text.empty()) << "cannot read " << RINGWARD_RULE_CASES;
  // at throws when the rule is absent, so a misspelt rule name cannot pass unnoticed.
  nlohmann::json cases = nlohmann::json::parse(text).at(rule);
  // Without this an empty list would let the caller's loop pass having tested nothing.
  EXPECT_FALSE(cases.empty()) << rule;
  return cases;
}

// The default country as set (trimmed, one "+" dropped) and the number's normal form.
TEST(ToE164, NormalisesWithAndWithoutDefaultCountry) {
  // The loop keeps the returned JSON alive until it ends, so c may refer into it.
  for (const auto& c : sharedCases("e164")) {
    const std::string country = c.at("country"), number = c.at("number");
    // One guard per case, so no country carries over into the next.
    DefaultCountry dc(country);
    EXPECT_EQ(toE164(number), c.at("want").get<std::string>())
        << "[" << number << "] with [" << country << "]";
  }
}

TEST(Expand, ReplacesTheThreeTokensInOnePass) {
  for (const auto& c : sharedCases("expand")) {
    DefaultCountry dc(c.at("country").get<std::string>());
    // The fields are number, name, direction and state; the last two have no effect on expansion.
    const call::Call call{c.at("number").get<std::string>(), c.at("name").get<std::string>(),
                          "inbound", "ringing"};
    const std::string tmpl = c.at("template");
    const Values values = c.at("url").get<bool>() ? Values::URLEncoded : Values::Verbatim;
    EXPECT_EQ(Expand(tmpl, call, values), c.at("want").get<std::string>())
        << tmpl << " with [" << call.Number << "] [" << call.Name << "]";
  }
}

TEST(CallerValues, NeverStartAnArgumentAsAnOption) {
  // Needed for the {e164} row: "06 12" becomes "+33612", so its first character is "+". "/5" has
  // no leading zero and stays as it is.
  DefaultCountry fr("33");
  constexpr Values kURL = Values::URLEncoded;
  // In the split rows neither value holds a whole character: name "\xe3\x80" and number "\x80-x"
  // join to U+3000 followed by "-x", so the space is passed over and "-" is reported. In
  // "{name}-x" with the name " ", the caller's space is passed over too, but the "-" is the
  // template's, so first is 0. With URL encoding " -x" becomes "%20-x", which begins with "%".
  struct Case {
    std::string tmpl, number, name;
    char32_t first;    // what a value of the call puts first past white space, or 0
    std::string text;  // the expansion up to and including it
    Values values = Values::Verbatim;
  } cases[] = {
      {"{name}", "", "--output=/home/x/.bashrc", U'-', "-"},
      {"{name}", "", "/S", U'/', "/"},
      {"{number}", "-1", "", U'-', "-"},
      {"{e164}", "/5", "", U'/', "/"},
      {"{name}.txt", "", "-rf", U'-', "-"},
      {"{name}{number}", "-9", "", U'-', "-"},  // an empty value lets the next one begin
      {"{name}", "", "Ann", U'A', "A"},
      {"{e164}", "06 12", "", U'+', "+"},
      // White space, the value's or the template's, is passed over.
      {"{name}", "", " -x", U'-', " -"},
      {"{name}", "", "\t-x", U'-', "\t-"},
      {"{name}", "", "\u3000-x", U'-', "\u3000-"},
      {"{name}", "", " /x", U'/', " /"},
      {"{name}", "", " x", U'x', " x"},
      {" {name}", "", "-x", U'-', " -"},
      {"{name}{number}", "-1", "\u00a0", U'-', "\u00a0-"},
      {"{name}", "", "\u2212x", 0x2212, "\u2212"},
      {"{name}", "", "\u2010x", 0x2010, "\u2010"},
      {"{name}", "", "\u2014x", 0x2014, "\u2014"},
      // A character split between two values, or between the template and a value, is theirs.
      {"{name}{number}", "\x80-x", "\xe3\x80", U'-', "\u3000-"},
      {"{name}{number}", "\x92x", "\xe2\x88", 0x2212, "\u2212"},
      {"\xe2\x88{name}", "", "\x92x", 0x2212, "\u2212"},
      // The template's own text comes first.
      {"--caller={name}", "", "--x", 0, ""},  // inside an argument: the template's text begins it
      {"/name={name}", "", "-x", 0, ""},
      {"x{name}", "", "-x", 0, ""},
      {"-{name}", "", "-x", 0, ""},
      {"\t-{name}", "", "x", 0, ""},
      {"{name}-x", "", " ", 0, ""},
      {"{Name}", "", "-x", 0, ""},  // not a token
      {"{name}", "", "", 0, ""},
      {"{name}", "", "\u00a0 \u3000", 0, ""},
      {"", "-1", "-x", 0, ""},
      // In a URL the value's white space and other dashes are encoded; the template's is not.
      {"{name}", "", " -x", U'%', "%", kURL},
      {"{name}", "", "\u2212x", U'%', "%", kURL},
      {"{name}", "", "-x", U'-', "-", kURL},
      {" {name}", "", "-x", U'-', " -", kURL},
  };
  for (const auto& c : cases) {
    // The inner braces build the call; direction and state are fixed since no token reads them.
    const Leading got = leadingFromCall(c.tmpl, {c.number, c.name, "inbound", "ringing"}, c.values);
    EXPECT_EQ(got.first, c.first) << c.tmpl << " with [" << c.number << "] [" << c.name << "]";
    // The text is checked as well because it shows how much white space was passed over before the
    // character.
    EXPECT_EQ(got.text, c.text) << c.tmpl << " with [" << c.number << "] [" << c.name << "]";
  }
}

// The element and what it would begin with, white space escaped as in every error text.
TEST(CallerValues, AnOptionFromTheCallStartsNothing) {
  // Used as the path in the argument cases, so that a missing refusal would find no real program
  // to start.
  const std::string nowhere = "no-such-program-ringward";
  // Fixes the number and the action's name, leaving the caller's name, the path and the arguments
  // to vary.
  const auto exec = [](std::string name, std::string path, std::vector<std::string> args = {}) {
    return runExec({"1", std::move(name), "inbound", "ringing"},
                   {.Name = "p", .Type = "exec", .Path = std::move(path), .Args = std::move(args)});
  };
  const auto url = [](std::string name, std::string tmpl) {
    return runURL({"1", std::move(name), "inbound", "ringing"},
                  {.Name = "web", .Type = "url", .URL = std::move(tmpl)});
  };
  // Number and name both begin with "-", so either token triggers the refusal.
  const call::Call c{"-1", "--output=x", "inbound", "ringing"};
  // The runners are called while this table is built, so each result exists before the loop
  // starts. Arguments are counted from 1 in the messages: {"ok", "{name}"} is refused for argument
  // 2.
  struct Case {
    Result<std::string> got;
    std::string want;
  } cases[] = {
      {runExec(c, {.Name = "crm", .Type = "exec", .Path = nowhere, .Args = {"ok", "{name}"}}),
       R"(exec action "crm": argument 2 would begin with "-" from the call's values; not started)"},
      {runExec(c, {.Name = "p", .Type = "exec", .Path = "{number}"}),
       R"(exec action "p": the program path would begin with "-" from the call's values; not started)"},
      {runExec({"/bin/sh", "", "", ""}, {.Name = "p", .Type = "exec", .Path = "{number}"}),
       R"(exec action "p": the program path would begin with "/" from the call's values; not started)"},
      {runURL(c, {.Name = "web", .Type = "url", .URL = "{name}"}),
       R"(url action "web": the URL would begin with "-" from the call's values; not opened)"},
      {exec(" -x", nowhere, {"ok", "{name}"}),
       R"(exec action "p": argument 2 would begin with " -" from the call's values; not started)"},
      {exec("\t-x", "{name}"),
       R"(exec action "p": the program path would begin with "\t-" from the call's values; not started)"},
      {exec("\u3000-x", nowhere, {"{name}"}),
       R"(exec action "p": argument 1 would begin with "\u3000-" from the call's values; not started)"},
      {exec(" /x", "{name}"),
       R"(exec action "p": the program path would begin with " /" from the call's values; not started)"},
      {exec("-x", nowhere, {" {name}"}),
       R"(exec action "p": argument 1 would begin with " -" from the call's values; not started)"},
      {exec("\u2212x", nowhere, {"{name}"}),
       "exec action \"p\": argument 1 would begin with \"\u2212\" from the call's values; not "
       "started"},
      {exec("\u2010x", nowhere, {"ok", "{name}"}),
       "exec action \"p\": argument 2 would begin with \"\u2010\" from the call's values; not "
       "started"},
      {exec("\u2014x", "{name}"),
       "exec action \"p\": the program path would begin with \"\u2014\" from the call's values; "
       "not started"},
      {url("-x", "\t{name}"),
       R"(url action "web": the URL would begin with "\t-" from the call's values; not opened)"},
  };
  for (const auto& k : cases) {
    // Stops the test here, since the lines below read the error and a successful result has none.
    ASSERT_FALSE(k.got.has_value()) << k.want;
    EXPECT_EQ(k.got.error().message, k.want);
    // The element and its start, for a page to say in words of its own: the same as the message's.
    const Error& e = k.got.error();
    EXPECT_EQ(e.kind, "option_from_caller") << k.want;
    // Guards the indexing of values below.
    ASSERT_EQ(e.values.size(), 2u) << k.want;
    EXPECT_EQ(e.values[0].first, "element");
    EXPECT_EQ(e.values[1].first, "text");
    const std::string& element = e.values[0].second;
    // The element is "program", "url" or the argument's number as text, so "2" becomes "argument
    // 2", the wording the message uses.
    const std::string named = element == "program" ? "the program path"
                              : element == "url"   ? "the URL"
                                                   : "argument " + element;
    // The text value is held unescaped and the message quotes it, so it goes through Quote before
    // the search. For a tab and a dash the quoted form shows the tab as \t.
    EXPECT_NE(k.want.find(": " + named + " would begin with " + text::Quote(e.values[1].second)),
              std::string::npos)
        << k.want << " / " << element << " " << e.values[1].second;
  }
}

TEST(Matches, NeedsBothTriggerLists) {
  ActionConfig a;
  a.States = {"answered"};
  a.Directions = {"outbound"};
  // Case is folded, so "Outbound" passes, but the next line's trailing space is part of the call's
  // value and is not trimmed.
  EXPECT_TRUE(matches({"1", "", "Outbound", "answered"}, a));
  EXPECT_FALSE(matches({"1", "", "outbound ", "answered"}, a));
  EXPECT_TRUE(matches({"1", "", "outbound", "answered"}, a));
  EXPECT_FALSE(matches({"1", "", "outbound", "ringing"}, a));
  EXPECT_FALSE(matches({"1", "", "inbound", "answered"}, a));
  // A default action has two empty lists and so accepts whatever direction and state the call has.
  EXPECT_TRUE(matches({"1", "", "anything", "anything"}, ActionConfig{}));
}

// Runners of the tests' own types, recording what they were handed.
std::mutex ranMu;
// One "name:number" entry per run, in the order of the calls. It lives as long as the process, so
// a test that compares it must clear it first.
std::vector<std::string> ran;

// Uses the action's Path as a switch: "fail" makes it return an error. The run is noted before
// that, so failed runs appear in ran too. The quotes in the message let the log test see them
// escaped.
Result<std::string> record(call::Call c, ActionConfig a) {
  std::lock_guard lock(ranMu);
  ran.push_back(a.Name + ":" + c.Number);
  if (a.Path == "fail") return Fail("boom \"" + a.Name + "\"");
  return "started " + a.Name;
}

// The comma expression exists to run Register during static initialisation, before a test can call
// Dispatch. record takes two parameters, so the PlainRunner overload is chosen.
const bool registered = (Register("test-record", record), true);

TEST(Dispatch, RunsEveryMatchingActionInOrderAndLogsEach) {
  {
    std::lock_guard lock(ranMu);
    ran.clear();
  }
  // Must exist before Dispatch runs, or the lines would not be captured.
  LogCapture logs;
  ActionConfig first{.Name = "first", .Type = "test-record"};
  // The space in the name makes the log quote it, unlike "first".
  ActionConfig middle{.Name = "mid dle", .Type = "test-record", .Path = "fail"};
  ActionConfig last{.Name = "last", .Type = "test-record", .States = {"ringing"}};
  ActionConfig skipped{.Name = "skipped", .Type = "test-record", .States = {"answered"}};
  ActionConfig unknownSkipped{.Name = "u", .Type = "nope", .Directions = {"outbound"}};
  ActionConfig unknown{.Name = "u2", .Type = "nope"};
  // The vector holds copies, so outcomes point at its elements and not at the variables above. It
  // has a name so that those pointers stay valid for the checks below.
  const std::vector<ActionConfig> list{first, skipped, middle, unknownSkipped, unknown, last};
  const auto outcomes = Dispatch({"+33 6", "Ann", "inbound", "ringing"}, list);
  // Three entries, not four: the action of type "nope" matches but has no runner to record it.
  EXPECT_EQ(ran, (std::vector<std::string>{"first:+33 6", "mid dle:+33 6", "last:+33 6"}));
  // What each matching action did, in list order, pointing into the list.
  using R = Outcome::Result;
  // Six actions less the two whose triggers refuse the call. It is an ASSERT because the loop
  // indexes want, which has four rows, by the outcome count.
  ASSERT_EQ(outcomes.size(), 4u);
  const std::tuple<const ActionConfig*, R, std::string> want[] = {
      {&list[0], R::kRan, "started first"},
      {&list[2], R::kFailed, "boom \"mid dle\""},
      {&list[4], R::kUnknownType, ""},
      {&list[5], R::kRan, "started last"},
  };
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].action, std::get<0>(want[i])) << i;
    EXPECT_EQ(outcomes[i].result, std::get<1>(want[i])) << i;
    EXPECT_EQ(outcomes[i].detail, std::get<2>(want[i])) << i;
  }
  // The skipped action of type "nope" leaves no warning, because triggers are tested before the
  // type is looked up.
  EXPECT_EQ(
      logs.Lines(),
      (std::vector<std::string>{
          R"(level=INFO msg="action ran" action=first type=test-record number="+33 6")",
          R"(level=ERROR msg="action failed" action="mid dle" type=test-record err="boom \"mid dle\"")",
          R"(level=WARN msg="unknown action type" type=nope action=u2)",
          R"(level=INFO msg="action ran" action=last type=test-record number="+33 6")",
      }));
}

// Type names are looked up exactly, unlike triggers: "Exec" and " url" are neither folded nor
// trimmed, so they do not find "exec" and "url".
TEST(Dispatch, UnknownTypesAreWarnedAndSkipped) {
  LogCapture logs;
  ActionConfig exec{.Name = "Exec", .Type = "Exec"};
  ActionConfig url{.Name = "url", .Type = " url"};
  // The list is a temporary that ends with this statement, so outcomes kept from it would hold
  // dangling pointers; only the log is checked.
  Dispatch({"1", "", "inbound", "ringing"}, {exec, url});
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              R"(level=WARN msg="unknown action type" type=Exec action=Exec)",
                              R"(level=WARN msg="unknown action type" type=" url" action=url)",
                          }));
}

TEST(Dispatch, NothingMatchingLogsNothing) {
  LogCapture logs;
  EXPECT_TRUE(Dispatch({"1", "", "inbound", "ringing"}, {}).empty());
  // The type is unknown as well, which shows that a refused call gives neither an outcome nor a
  // warning.
  EXPECT_TRUE(Dispatch({"1", "", "inbound", "ringing"},
                       {ActionConfig{.Name = "x", .Type = "nope", .States = {"answered"}}})
                  .empty());
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(Registry, HoldsTheTwoActionKinds) {
  // Looks for the two names instead of comparing the whole list, since test-record is registered
  // in this program too. It fails if the code that registers either runner is not linked in.
  auto types = Types();
  for (const char* want : {"exec", "url"}) {
    EXPECT_NE(std::find(types.begin(), types.end(), want), types.end()) << want;
  }
}

}  // namespace
}  // namespace rw::actions
