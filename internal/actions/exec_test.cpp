/*
 * Runs exec and url actions against small recorder programs and compares what those received with
 * what the template and the call should give. A test passes an ActionConfig and a Call to runExec
 * or runURL, then reads the recorded arguments back through dir_. The file at dir_.out() doubles
 * as the sign that something was started, so loops that start several programs remove it between
 * runs. The default country lives outside the fixture; tests that set it put it back to empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "actions/actions.h"
#include "actions/testing.h"
#include "platform/testing_posix.h"

namespace rw::actions {
namespace {

using config::ActionConfig;
using platform::testing::RecorderDir;

class RunnerTest : public ::testing::Test {
 protected:
  // One recorder stands under two names: "record" for the exec actions and "xdg-open" for what
  // runURL opens.
  void SetUp() override {
    platform::testing::WriteRecorder(dir_.root() / "bin" / "record");
    platform::testing::WriteRecorder(dir_.root() / "bin" / "xdg-open");
  }
  RecorderDir dir_{"runners"};
};

// The call's name is empty, which matters in three places: "rec{name}ord" becomes "record", the
// first argument stays as an empty argument instead of vanishing, and Dir expands to nothing. With
// country 33, {e164} turns "06 12 34" into +3361234: the leading 0 gives way to +33 and the spaces
// go.
TEST_F(RunnerTest, ExecExpandsEveryArgumentIntoExactlyOneArgument) {
  SetDefaultCountry("33");
  ActionConfig a{.Name = "crm",
                 .Type = "exec",
                 .Path = "rec{name}ord",
                 .Args = {"{name}", "AppelDe={number}", "{e164}", "\"{number}\" 'x'"},
                 .Dir = "{name}"};
  call::Call c{"06 12 34", "", "inbound", "ringing"};
  auto started = runExec(c, a);
  ASSERT_TRUE(started.has_value());
  // What was started, as a Windows command line.
  EXPECT_EQ(*started, R"(record "" "AppelDe=06 12 34" +3361234 "\"06 12 34\" 'x'")");
  SetDefaultCountry("");
  EXPECT_EQ(dir_.Args(), "[]\n[AppelDe=06 12 34]\n[+3361234]\n[\"06 12 34\" 'x']\n");
  // An empty expansion of the working folder starts the program in the connector's own folder.
  EXPECT_NE(dir_.Await().find("cwd=" + std::filesystem::current_path().string() + "\n"),
            std::string::npos);
}

TEST_F(RunnerTest, ExecRunsInTheExpandedWorkingFolder) {
  ActionConfig a{.Name = "w",
                 .Type = "exec",
                 .Path = "record",
                 .Args = {"{name}"},
                 .Dir = (dir_.root() / "{number}").string()};
  ASSERT_TRUE(runExec({"work", "Ann Lee", "", ""}, a).has_value());
  std::string got = dir_.Await();
  // The arguments come before the cwd= line, so cutting there leaves them alone.
  EXPECT_EQ(got.substr(0, got.find("cwd=")), "[Ann Lee]\n");
  EXPECT_NE(got.find("cwd=" + (dir_.root() / "work").string() + "\n"), std::string::npos) << got;
}

TEST_F(RunnerTest, ErrorsQuoteTheActionName) {
  struct Case {
    ActionConfig action;
    bool exec;
    std::string want;
  } cases[] = {
      {{.Name = "say \"hi\"", .URL = "http://x/"}, true, R"(exec action "say \"hi\"": empty path)"},
      {{.Name = "Fiche client\u00e9\t\x01", .Path = "record"},
       false,
       "url action \"Fiche client\u00e9\\t\\x01\": empty url"},
      {{.Name = "back\\slash"}, false, R"(url action "back\\slash": empty url)"},
  };
  // Each runner looks at its own field: the first case has a URL but fails as exec for want of a
  // Path, the second has a Path but fails as url.
  for (const auto& c : cases) {
    auto r = c.exec ? runExec({}, c.action) : runURL({}, c.action);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(r.error().kind, c.exec ? "empty_path" : "empty_url") << c.want;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.out()));
}

TEST_F(RunnerTest, AnEmptyExpandedPathFailsToStart) {
  // The configured Path is not empty, so runExec's own check lets it through; it becomes empty on
  // expansion, and the error then has to come from StartProcess.
  auto r = runExec({}, {.Name = "p", .Path = "{name}"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.find("empty path"), std::string::npos) << r.error().message;
}

// The caller's values reach a program exactly, and a URL percent-encoded, around the template's
// own text, which stays as written.
TEST_F(RunnerTest, URLEncodesTheInsertedValuesAndExecKeepsThemVerbatim) {
  SetDefaultCountry("33");
  const ActionConfig url{.Name = "crm",
                         .Type = "url",
                         .Path = "ignored",
                         .URL = "https://crm/?q={name}&tel={e164}&n={number}&src=a+b%20c#{x}"};
  const ActionConfig exec{.Name = "p", .Type = "exec", .Path = "record", .Args = {"{name}"}};
  for (const auto& [value, encoded] : testing::kEncodedValues) {
    SCOPED_TRACE(value);
    const call::Call call{"06 12", std::string(value), "inbound", "ringing"};
    auto opened = runURL(call, url);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(dir_.Args(), "[https://crm/?q=" + std::string(encoded) +
                               "&tel=%2B33612&n=06%2012&src=a+b%20c#{x}]\n");
    EXPECT_EQ("[" + *opened + "]\n", dir_.Args());  // what was started, for the record of calls
    std::filesystem::remove(dir_.out());
    // Of the shared values, "/?=%" takes this branch: a URL carries it encoded, but at the start
    // of an argument it is refused.
    if (value.starts_with('-') || value.starts_with('/')) {
      EXPECT_FALSE(runExec(call, exec).has_value()) << "an option from the caller starts nothing";
      continue;
    }
    ASSERT_TRUE(runExec(call, exec).has_value());
    // The value "{name}{number}" arrives as those very characters: inserted text is not expanded a
    // second time.
    EXPECT_EQ(dir_.Args(), "[" + std::string(value) + "]\n");
    std::filesystem::remove(dir_.out());
  }
  SetDefaultCountry("");
}

// Inside an argument a caller's "-" or "/" is only text; at its start, behind white space too, or
// written as another dash, it would be an option.
TEST_F(RunnerTest, OptionsFromTheCallerNeverReachTheProgram) {
  struct Case {
    std::string arg, name;
    const char* started;  // the argument the program receives; nullptr when nothing is started
  } cases[] = {
      {"--caller={name}", "--output=/home/x/.bashrc", "--caller=--output=/home/x/.bashrc"},
      {"n={name}", "/etc/passwd", "n=/etc/passwd"},
      {"-{name}", "-x", "--x"},  // the template's own dash
      {"{name}-x", " ", " -x"},
      {"{name}", " x", " x"},
      {"{name}", "\u00a0", "\u00a0"},
      {"{name}", "x\u2014", "x\u2014"},
      {"{name}", "\u2043x", "\u2043x"},  // hyphen bullet: not a dash
      {"{name}", "\u00adx", "\u00adx"},  // soft hyphen: not White_Space
      {"{name}", "--output=/home/x/.bashrc", nullptr},
      {"{name}", "/etc/passwd", nullptr},
      {"{name}", " -x", nullptr},
      {"{name}", "\t-x", nullptr},
      {"{name}", "\u3000-x", nullptr},
      {"{name}", " /x", nullptr},
      {"{name}", "\u2212x", nullptr},
      {"{name}", "\u2010x", nullptr},
      {"{name}", "\u2014x", nullptr},
      {"{name}", "\uff0dx", nullptr},  // fullwidth hyphen-minus
      {" {name}", "-x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg + " with [" + c.name + "]");
    // "ok" stands before the argument under test, so a refusal also shows that the whole list is
    // checked before anything starts.
    const ActionConfig a{.Name = "lead", .Type = "exec", .Path = "record", .Args = {"ok", c.arg}};
    auto r = runExec({"1", c.name, "inbound", "ringing"}, a);
    if (!c.started) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message.find("not started"), std::string::npos) << r.error().message;
      EXPECT_FALSE(std::filesystem::exists(dir_.out())) << "nothing was started";
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(dir_.Args(), "[ok]\n[" + std::string(c.started) + "]\n");
    // A file left here would make a later refused case look as if it had started something.
    std::filesystem::remove(dir_.out());
  }
}

}  // namespace
}  // namespace rw::actions
