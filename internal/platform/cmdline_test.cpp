#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace rw::platform {
namespace {

// Splits the arguments after the program the way CommandLineToArgvW does.
std::vector<std::string> splitArgs(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The program: up to the closing quote when quoted, else up to the first blank.
  if (i < line.size() && line[i] == '"') {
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
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(BuildCommandLine, WritesEachElementByTheRunTimeConvention) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(q"uote)", R"(q\"uote)"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b c)", R"("a\\\\\"b c")"},
      {R"(x" & calc & ")", R"("x\" & calc & \"")"},
      {"Jérôme Dupont", "\"Jérôme Dupont\""},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args = {c.arg};
    EXPECT_EQ(BuildCommandLine("prog", args), "prog " + c.want) << c.arg;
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

TEST(BuildCommandLine, ProgramOnlyAndURLOpener) {
  EXPECT_EQ(BuildCommandLine("notepad", {}), "notepad");
  const std::vector<std::string> args = {"url.dll,FileProtocolHandler",
                                         "https://crm.example/lookup?tel=+33612345678&x=1"};
  EXPECT_EQ(BuildCommandLine("rundll32", args),
            "rundll32 url.dll,FileProtocolHandler https://crm.example/lookup?tel=+33612345678&x=1");
  const std::vector<std::string> spaced = {"url.dll,FileProtocolHandler", "http://h/?n=Ann Lee"};
  EXPECT_EQ(BuildCommandLine("rundll32", spaced),
            R"(rundll32 url.dll,FileProtocolHandler "http://h/?n=Ann Lee")");
}

}  // namespace
}  // namespace rw::platform
