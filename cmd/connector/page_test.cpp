// What page mode tells the user when it cannot open the page, and how it reads the last failed
// start out of the log: pure text, the same on every platform.
#include "cmd/connector/page.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/files.h"

namespace rw::cmd {
namespace {

using platform::Desktop;
using What = Finding::What;

// Each row pairs a finding and a desktop with the complete text expected, so a change of wording,
// punctuation or line break in Explanation needs the same change here. The desktop decides the
// advice: systemctl and "connector -ui" on Linux, the Startup folder and the Start menu on
// Windows.
TEST(PageExplanation, SaysWhereWhyAndWhatToDoOnEachDesktop) {
  const std::optional<StartFailure> none;
  struct Case {
    // Filled in member order: what, address, detail, code. Rows that stop early leave the rest
    // empty, and their expected text then has no parenthesis; a detail such as "no reply within
    // 10000 ms" is expected in parentheses after the reason.
    Finding f;
    Desktop desktop;
    std::string want;
  } cases[] = {
      {{What::kNoAnswer, "127.0.0.1:8787"},
       Desktop::kLinux,
       "The configuration page cannot open: at 127.0.0.1:8787, the connector does not answer.\n"
       "Start it with \"systemctl --user start ringward\" (or run \"connector\"), then run "
       "\"connector -ui\" again."},
      {{What::kNotRunning, "127.0.0.1:8787"},
       Desktop::kWindows,
       "The configuration page cannot open: at 127.0.0.1:8787, your connector is not running (the "
       "machine's router answers for it).\nStart it with the \"Ringward\" shortcut of your "
       "Startup folder (or log off and on again), then open this page again from the "
       "\"Ringward\" entry of the Start menu."},
      {{What::kOtherAnswers, "[::1]:9000", "no proof that it holds the key; status 204"},
       Desktop::kLinux,
       "The configuration page cannot open: at [::1]:9000, another program answers there: it is "
       "not your connector, and it was given nothing (no proof that it holds the key; status "
       "204).\nStop the program that holds this address, or give your connector another address "
       "(connector -listen 127.0.0.1:8788, and the same to the softphone's plugin), then start "
       "your connector and open this page again."},
      {{What::kSilent, "127.0.0.1:8787", "no reply within 10000 ms"},
       Desktop::kWindows,
       "The configuration page cannot open: at 127.0.0.1:8787, something takes connections there "
       "but gives no reply in time: your connector may be stuck (no reply within 10000 ms).\n"
       "Restart it: log off and on again, then open this page again from the \"Ringward\" entry "
       "of the Start menu."},
      {{What::kOutdated, "127.0.0.1:8787", "it gave no login code; status 404"},
       Desktop::kLinux,
       "The configuration page cannot open: at 127.0.0.1:8787, your connector runs, but an older "
       "version of it, which cannot open the page this way (it gave no login code; status 404).\n"
       "Restart it with \"systemctl --user restart ringward\" (or stop it and run \"connector\"), "
       "then run \"connector -ui\" again."},
  };
  // With no failed start to report, the text goes straight from the reason to the advice.
  for (const auto& c : cases) EXPECT_EQ(Explanation(c.f, none, c.desktop), c.want);

  // The step is expected twice in the text: put into words as "while listening at its address",
  // and as the raw name in quotes, so that it can be matched with the log.
  const StartFailure listen{"http server", "listen tcp 127.0.0.1:8787: address already in use"};
  // Reuses the first row, so that row must stay the Linux one with no answer. The sentence about
  // the failed start belongs on a line of its own between the reason and the advice.
  EXPECT_EQ(Explanation(cases[0].f, listen, Desktop::kLinux),
            "The configuration page cannot open: at 127.0.0.1:8787, the connector does not "
            "answer.\nIts last start failed while listening at its address (step \"http "
            "server\"): listen tcp 127.0.0.1:8787: address already in use.\nStart it with "
            "\"systemctl --user start ringward\" (or run \"connector\"), then run \"connector "
            "-ui\" again.");
}

// The page holds both languages, escapes what it quotes, and carries neither key nor code.
TEST(PageExplanation, PageInBothLanguagesWithWhatItQuotesEscaped) {
  // The detail holds the three characters that would break the markup if copied as they are;
  // "status <b>&" must come out as "status &lt;b&gt;&amp;".
  const Finding f{What::kOtherAnswers, "127.0.0.1:8787", "status <b>&"};
  // The error adds double quotes to the escaping, and must appear in both languages, since the
  // page holds both at once.
  const StartFailure last{"load config", "config.json: unexpected \"<script>\""};
  const std::string html = ExplanationHTML(f, last, Desktop::kWindows);
  for (const std::string want : {
           "<main id=\"fr\" lang=\"fr\">",
           "<main id=\"en\" lang=\"en\">",
           "<code id=\"address-fr\">127.0.0.1:8787</code>",
           "Un autre programme répond à cette adresse",
           "Another program answers there",
           "(status &lt;b&gt;&amp;)",
           "Son dernier démarrage a échoué en lisant sa configuration (étape « load config ») : "
           "config.json: unexpected &quot;&lt;script&gt;&quot;.",
           "Its last start failed while reading its configuration (step &quot;load config&quot;): "
           "config.json: unexpected &quot;&lt;script&gt;&quot;.",
           "localStorage.getItem('rgwd.lang')",
       }) {
    EXPECT_NE(html.find(want), std::string::npos) << want << "\n" << html;
  }
  // The finding has an empty code, and the function is given no key, so neither fragment has a
  // reason to appear.
  EXPECT_EQ(html.find("#key"), std::string::npos);
  EXPECT_EQ(html.find("#code"), std::string::npos);
  EXPECT_EQ(html.find("http://"), std::string::npos) << "it sends the browser nowhere";
}

TEST(LastStartFailure, TheLastFailedStartUnlessOneServedSince) {
  rw::testing::TempDir dir("page-log");
  const auto log = dir.root() / "connector.log";
  // Two levels of escaping: the file itself holds a backslash before each inner quote and a
  // backslash followed by the letter t, which the reader must turn back into a plain quote and a
  // real tab.
  const std::string failed =
      "time=2026-07-07T08:50:46.123+02:00 level=ERROR msg=\"start failed\" step=\"http server\" "
      "err=\"listen tcp 127.0.0.1:8787: bind: address \\\"in\\\" use\\tnow\"\n";
  const std::string started =
      "time=2026-07-07T08:51:46.123+02:00 level=INFO msg=\"connector started\" version=0.1.9\n";
  // An ordinary record after the failure, which must not hide it: only "connector started" does.
  const std::string other = "time=2026-07-07T08:52:00.000Z level=INFO msg=\"call received\"\n";

  EXPECT_FALSE(LastStartFailure(log)) << "no log";
  // The served start comes before the failure here, so the failure still counts.
  rw::testing::Put(log, started + failed + other);
  const auto got = LastStartFailure(log);
  // Stops the test here when there is no value, because the next lines dereference it.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->step, "http server");
  EXPECT_EQ(got->err, "listen tcp 127.0.0.1:8787: bind: address \"in\" use\tnow");
  // The same two records in the other order: the later start served, so the earlier failure is no
  // longer reported.
  rw::testing::Put(log, failed + started);
  EXPECT_FALSE(LastStartFailure(log)) << "a start that served since";
  // The value of step has no closing quote and err is absent; the result must be nothing, not a
  // half-read step.
  rw::testing::Put(log, "time=x level=ERROR msg=\"start failed\" step=\"unclosed\n");
  EXPECT_FALSE(LastStartFailure(log)) << "a record cut short";
}

}  // namespace
}  // namespace rw::cmd
