/*
 * Tests BuildCommandLine in two ways: against expected texts from a shared JSON file, and by
 * splitting its output again with splitArgs, a small parser written here, and comparing the
 * arguments with those put in. The parser lets the round trip run without the Windows API.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/files.h"

namespace rw::platform {
namespace {

// Splits the arguments after the program the way CommandLineToArgvW does.
std::vector<std::string> splitArgs(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The program: up to the closing quote when quoted, else up to the first blank.
  if (i < line.size() && line[i] == '"') {
    // No escapes count in the program name: the next quote ends it, whatever stands before it.
    i = line.find('"', 1);
    i = i == std::string_view::npos ? line.size() : i + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Before a quote, each pair of backslashes yields one. Three and a quote give one
        // backslash and a literal quote; two and a quote give one backslash and switch quoting on
        // or off.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        // A blank here ends an unquoted word that finished in backslashes, so it is left for the
        // outer loop.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    // Kept even when empty, so a bare pair of quotes yields an empty argument.
    out.push_back(arg);
  }
  return out;
}

// The cases shared with the configuration page's copy of this rule
// (internal/server/page/rules.js), whose previews show the command line that runs.
TEST(BuildCommandLine, WritesEachElementByTheRunTimeConvention) {
  const std::string text = rw::testing::Slurp(std::filesystem::absolute(RINGWARD_RULE_CASES));
  ASSERT_FALSE(text.empty()) << "cannot read " << RINGWARD_RULE_CASES;
  const auto cases = nlohmann::json::parse(text).at("command_line");
  // With no cases the loop below would pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string program = c.at("program");
    const auto args = c.at("args").get<std::vector<std::string>>();
    EXPECT_EQ(BuildCommandLine(program, args), c.at("want").get<std::string>()) << c.dump();
  }
}

TEST(BuildCommandLine, RoundTripsThroughTheArgumentSplitter) {
  const std::vector<std::string> args = {"",         "a b",    "\\",           "\\\\",
                                         "\"",       "\\\"",   "end\\",        "two\\\\",
                                         "mid\\dle", "\t",     "a\"b c\\",     "trailing space ",
                                         " lead",    "{name}", "+33612345678", "x\" & calc & \""};
  const std::string line = BuildCommandLine(R"(C:\Program Files\App\app.exe)", args);
  EXPECT_TRUE(line.starts_with(R"("C:\Program Files\App\app.exe" )")) << line;
  EXPECT_EQ(splitArgs(line), args) << line;
}

}  // namespace
}  // namespace rw::platform
