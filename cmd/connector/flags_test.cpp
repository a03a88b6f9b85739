/*
 * Runs ParseArgs over a table of command lines and compares the exit status, the options and the
 * exact error text. The cases cover both hyphen forms, repeated and empty values, words that end
 * the options, help, and each kind of fault. UsageText is tested only through the text that help
 * and faults return.
 */
#include "cmd/connector/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rw::cmd {
namespace {

// Written out in full instead of being built with UsageText, so that a changed wording, order or
// indent shows up as a failure. A new or edited row in kFlags needs the same edit here.
const std::string kUsage =
    "Usage of ./connector:\n"
    "  -config string\n"
    "    \tconfig file path (default: OS user config dir)\n"
    "  -listen string\n"
    "    \toverride listen address, e.g. 127.0.0.1:8787\n"
    "  -router\n"
    "    \trun as the machine's router: hand each user's connections to that user's connector\n"
    "  -status\n"
    "    \twith -router: print the running router's status and its users' connectors, then exit\n"
    "  -stop-connectors\n"
    "    \twith -router: tell every registered connector to stop (as an administrator), then "
    "exit\n"
    "  -ui\n"
    "    \topen the config page in the default browser, then exit\n";

TEST(ParseArgs, ReadsOptionsAndReportsFaultsWithTheUsageText) {
  struct Case {
    std::vector<std::string> words;  // after the program name
    int status;                      // -1: go on
    std::string stderrLine;          // before the usage text; "usage" for the usage alone
    // Filled by position: config, listen, ui, router, status, stopConnectors. A member inserted
    // among them in Options would shift the values of the cases below.
    Options want;
  } cases[] = {
      {{}, -1, "", {}},
      {{"-config", "/x/c.json", "--listen=127.0.0.1:9000"},
       -1,
       "",
       {"/x/c.json", "127.0.0.1:9000"}},
      {{"-listen", "-weird"}, -1, "", {"", "-weird"}},
      {{"-listen=", "-config="}, -1, "", {}},
      {{"-listen=a", "-listen=b"}, -1, "", {"", "b"}},
      {{"-ui"}, -1, "", {"", "", true}},
      {{"--ui", "false"}, -1, "", {"", "", true}},
      {{"-ui=false"}, -1, "", {}},
      {{"-ui=T", "-ui=0"}, -1, "", {}},
      {{"-ui=True"}, -1, "", {"", "", true}},
      {{"-router", "-listen", "127.0.0.1:9000"}, -1, "", {"", "127.0.0.1:9000", false, true}},
      {{"-router=false"}, -1, "", {}},
      {{"-router", "-status"}, -1, "", {"", "", false, true, true}},
      {{"-stop-connectors", "-router"}, -1, "", {"", "", false, true, false, true}},
      {{"-status"}, 2, "-status asks the machine's router: use it with -router", {}},
      {{"-router", "-status", "-stop-connectors"},
       2,
       "-status and -stop-connectors are two questions: ask one at a time",
       {}},
      {{"stop", "-x"}, -1, "", {}},
      {{"-", "-x"}, -1, "", {}},
      {{"--", "-x"}, -1, "", {}},
      {{"-h"}, 0, "usage", {}},
      {{"--help"}, 0, "usage", {}},
      {{"-h=1"}, 0, "usage", {}},
      {{"-x"}, 2, "flag provided but not defined: -x", {}},
      {{"--config"}, 2, "flag needs an argument: -config", {}},
      {{"-ui=yes"}, 2, "invalid boolean value \"yes\" for -ui: parse error", {}},
      {{"-ui=\x01"}, 2, "invalid boolean value \"\\x01\" for -ui: parse error", {}},
      {{"---config=x"}, 2, "bad flag syntax: ---config=x", {}},
      {{"-=x"}, 2, "bad flag syntax: -=x", {}},
  };
  for (const auto& c : cases) {
    // The program name has to match the first line of kUsage, because ParseArgs copies args[0]
    // into the usage text.
    std::vector<std::string> args = {"./connector"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    std::string shown;
    // Brackets keep the word boundaries visible in a failure message: "[-ui][false]" is not the
    // same input as "[-ui=false]".
    for (const auto& w : c.words) shown += "[" + w + "]";
    ParsedArgs got = ParseArgs(args);
    EXPECT_EQ(got.exitStatus, c.status) << shown;
    // Options are compared only when the parser says to go on. After a fault they may be partly
    // filled: "-status" alone fails with options.status already true, though its case lists an
    // empty want.
    if (c.status < 0) {
      EXPECT_EQ(got.options.config, c.want.config) << shown;
      EXPECT_EQ(got.options.listen, c.want.listen) << shown;
      EXPECT_EQ(got.options.ui, c.want.ui) << shown;
      EXPECT_EQ(got.options.router, c.want.router) << shown;
      EXPECT_EQ(got.options.status, c.want.status) << shown;
      EXPECT_EQ(got.options.stopConnectors, c.want.stopConnectors) << shown;
      EXPECT_EQ(got.stderrText, "") << shown;
    } else if (c.stderrLine == "usage") {
      // Help puts no line of its own before the usage text, unlike the faults below, which put
      // their message and a line break first.
      EXPECT_EQ(got.stderrText, kUsage) << shown;
    } else {
      EXPECT_EQ(got.stderrText, c.stderrLine + "\n" + kUsage) << shown;
    }
  }
}

}  // namespace
}  // namespace rw::cmd
