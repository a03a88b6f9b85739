/*
 * Finds out whether this user's own connector answers at the configured address, and makes the
 * texts and pages that page mode shows for each outcome. AskConnector gives a Finding, whose kind
 * selects everything said afterwards. A proven one carries a login code for the launcher page; for
 * the others LastStartFailure searches the connector's log for a cause, and Explanation and
 * ExplanationHTML tell the same story as plain text and as a page in two languages. The configured
 * key leaves this code in one request alone, made after the other side has proved on that same
 * connection that it holds the key too.
 */
#include "cmd/connector/page.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "http/http.h"
#include "log/file.h"
#include "log/log.h"
#include "platform/files.h"
#include "router/protocol.h"
#include "server/login.h"
#include "server/proof.h"
#include "server/server.h"

namespace rw::cmd {
namespace {

// Enough for a connector that is busy starting programs; a server that takes longer is not one
// to hand a key to.
constexpr std::chrono::seconds kProofTimeout{10};

// Proof first, and only then, on the connection that carried it, the key for a login code.
Finding askAt(const std::string& address, const config::Config& cfg, const std::string& challenge) {
  // f.what is set ahead of each step to what a failure of that step would mean, so an early return
  // already carries the right kind: no connection leaves kNoAnswer, and a connection without proof
  // leaves kOtherAnswers. Keep these assignments before the calls they cover.
  Finding f{.what = Finding::What::kNoAnswer, .address = address};
  auto conn = http::ClientConn::Open(address, kProofTimeout);
  if (!conn) return f;
  f.what = Finding::What::kOtherAnswers;
  auto reply = conn->Request("GET", "/api/prove?challenge=" + challenge);
  if (!reply) {
    // A timeout after a successful connection may be the user's own connector hanging, so it gets
    // its own kind and the advice to restart; other errors stay kOtherAnswers.
    if (reply.error().code == std::errc::timed_out) f.what = Finding::What::kSilent;
    f.detail = reply.error().message;
    return f;
  }
  // This test guards the key: both a 200 and a proof that matches this key, challenge and address
  // are needed to get past it. Every path inside the block returns, so nothing unproven reaches
  // the login-code request below.
  if (reply->status != 200 || !server::Proves(reply->body, cfg.Secret, challenge, address)) {
    // The machine's router answers this way for a user whose connector does not run.
    const std::string noConnector = std::string(router::kNoConnector) + "\n";
    // Status and whole body must both match, final newline included; any other 503 counts as
    // another program.
    if (reply->status == 503 && reply->body == noConnector) {
      f.what = Finding::What::kNotRunning;
      return f;
    }
    f.detail = "no proof that it holds the key; status " + std::to_string(reply->status);
    return f;
  }
  // Sent on conn, not on a new connection: a second one could reach a different program from the
  // one that gave the proof.
  auto code = conn->Request("POST", "/api/login-code", {{"Authorization", "Bearer " + cfg.Secret}});
  if (code && code->status == 200) f.code = server::LoginCodeOf(code->body);
  // One test covers three failures: the request failed, the status was not 200, or a 200 held no
  // code. The other side has proved itself by now, so it is the user's connector, taken to be one
  // that cannot give codes. A 200 without a code reads "it gave no login code; status 200".
  if (f.code.empty()) {
    f.what = Finding::What::kOutdated;
    f.detail = code ? "it gave no login code; status " + std::to_string(code->status)
                    : code.error().message;
    return f;
  }
  f.what = Finding::What::kProven;
  return f;
}

// The page's two languages, in the order of the texts below.
enum Lang { kFrench, kEnglish };
using Texts = std::array<std::string_view, 2>;

// Works in a single pass over the input, so the ampersands it adds are not escaped again. Bytes
// outside ASCII go through unchanged, which keeps UTF-8 whole. The apostrophe is not escaped: the
// result fits element text and double-quoted attributes, not single-quoted ones.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Callers rely on the form of these sentences: each begins with a small ASCII letter, which
// ExplanationHTML raises, and ends with a full stop, which Explanation takes off to add a detail.
// kProven has nothing to explain and gives empty texts. The views point at string literals, so
// they stay valid after the array is gone.
Texts whatTexts(Finding::What what) {
  switch (what) {
    case Finding::What::kNoAnswer:
      return {"le connecteur ne répond pas.", "the connector does not answer."};
    case Finding::What::kOtherAnswers:
      return {
          "un autre programme répond à cette adresse : ce n'est pas votre connecteur, et il n'a "
          "rien reçu.",
          "another program answers there: it is not your connector, and it was given nothing."};
    case Finding::What::kSilent:
      return {
          "quelque chose accepte les connexions à cette adresse mais ne répond pas à temps : "
          "votre connecteur est peut-être bloqué.",
          "something takes connections there but gives no reply in time: your connector may be "
          "stuck."};
    case Finding::What::kNotRunning:
      return {"votre connecteur ne fonctionne pas (le routeur de la machine répond pour lui).",
              "your connector is not running (the machine's router answers for it)."};
    case Finding::What::kOutdated:
      return {
          "votre connecteur fonctionne, mais dans une version plus ancienne qui ne sait pas "
          "ouvrir la page ainsi.",
          "your connector runs, but an older version of it, which cannot open the page this way."};
    case Finding::What::kProven:
      break;
  }
  return {"", ""};
}

// Only the cases that start or restart the connector depend on the desktop: Windows gets shortcuts
// and the Start menu, anything else gets systemctl and the command line.
Texts adviceTexts(Finding::What what, platform::Desktop desktop) {
  const bool windows = desktop == platform::Desktop::kWindows;
  switch (what) {
    case Finding::What::kOtherAnswers:
      return {
          "Arrêtez le programme qui tient cette adresse, ou donnez une autre adresse à votre "
          "connecteur (connector -listen 127.0.0.1:8788, et la même au module du softphone), puis "
          "démarrez votre connecteur et rouvrez cette page.",
          "Stop the program that holds this address, or give your connector another address "
          "(connector -listen 127.0.0.1:8788, and the same to the softphone's plugin), then start "
          "your connector and open this page again."};
    // In both cases something is taken to be running already, so the advice is to restart it; a
    // plain start would leave the old process in place.
    case Finding::What::kOutdated:
    case Finding::What::kSilent:
      return windows ? Texts{"Redémarrez-le : fermez la session et rouvrez-la, puis rouvrez cette "
                             "page depuis l'entrée « Ringward » du menu Démarrer.",
                             "Restart it: log off and on again, then open this page again from "
                             "the \"Ringward\" entry of the Start menu."}
                     : Texts{"Redémarrez-le avec « systemctl --user restart ringward » (ou "
                             "arrêtez-le et lancez « connector »), puis relancez « connector -ui ».",
                             "Restart it with \"systemctl --user restart ringward\" (or stop it "
                             "and run \"connector\"), then run \"connector -ui\" again."};
    // Covers kNoAnswer and kNotRunning, where there is nothing to stop first.
    default:
      return windows ? Texts{"Démarrez-le avec le raccourci « Ringward » de votre dossier "
                             "Démarrage (ou fermez la session et rouvrez-la), puis rouvrez cette "
                             "page depuis l'entrée « Ringward » du menu Démarrer.",
                             "Start it with the \"Ringward\" shortcut of your Startup folder (or "
                             "log off and on again), then open this page again from the "
                             "\"Ringward\" entry of the Start menu."}
                     : Texts{"Démarrez-le avec « systemctl --user start ringward » (ou lancez "
                             "« connector »), puis relancez « connector -ui ».",
                             "Start it with \"systemctl --user start ringward\" (or run "
                             "\"connector\"), then run \"connector -ui\" again."};
  }
}

// What the connector was doing when a start failed, by the step of its fatal line.
Texts stepTexts(std::string_view step) {
  // These strings must equal the step names that main.cpp passes to fatal(), which writes them to
  // the log as the "step" field. A step renamed there without a change here falls through to the
  // empty texts below.
  if (step == "resolve config path") {
    return {"en cherchant son dossier de configuration", "while finding its configuration folder"};
  }
  if (step == "open log") return {"en ouvrant son journal", "while opening its log"};
  if (step == "load config") {
    return {"en lisant sa configuration", "while reading its configuration"};
  }
  if (step == "save config") {
    return {"en écrivant sa configuration", "while writing its configuration"};
  }
  if (step == "http server") {
    return {"en se mettant à l'écoute de son adresse", "while listening at its address"};
  }
  return {"", ""};
}

// "Its last start failed while listening at its address (step "http server"): <err>".
std::string failureText(const StartFailure& last, Lang lang) {
  // An unknown step gives empty words, which are left out; the step's raw name still appears in
  // the brackets.
  const std::string_view words = stepTexts(last.step)[lang];
  std::string text = lang == kFrench ? "Son dernier démarrage a échoué" : "Its last start failed";
  if (!words.empty()) text.append(" ").append(words);
  text.append(lang == kFrench ? " (étape « " : " (step \"").append(last.step);
  // No full stop at the end: both callers add it. Nothing is escaped here either, so
  // ExplanationHTML escapes the whole sentence.
  text.append(lang == kFrench ? " ») : " : "\"): ").append(last.err);
  return text;
}

}  // namespace

// An error means that the question could not be asked at all: no address from cfg.Listen, or no
// challenge. Whatever was met at the addresses, silence included, comes back as a Finding.
Result<Finding> AskConnector(const config::Config& cfg) {
  auto addresses = http::LocalAddresses(cfg.Listen);
  if (!addresses) return std::unexpected(addresses.error());
  auto challenge = server::NewToken();
  if (!challenge) return std::unexpected(challenge.error());
  Finding found = askAt(addresses->front(), cfg, *challenge);
  // Only kNoAnswer, where no connection could be opened, goes on to the other addresses; any other
  // kind is already the answer.
  if (found.what != Finding::What::kNoAnswer) return found;
  // Nothing where the connector would be; something at another address of the same name
  // ("localhost" as [::1]) is where a browser could be sent by that name: not to be trusted.
  for (std::size_t i = 1; i < addresses->size(); ++i) {
    // These addresses get a plain request without challenge or key, since only the first is where
    // the connector is expected.
    const std::string& other = (*addresses)[i];
    auto there = http::Get(other, "/hello", kProofTimeout);
    // Only a refused connection counts as nobody there. A reply, a timeout or any other error
    // turns the finding into kOtherAnswers; found.address stays the first address, and the detail
    // names this one.
    if (there || there.error().code != std::errc::connection_refused) {
      found.what = Finding::What::kOtherAnswers;
      found.detail = "at " + other + ", another address of " + cfg.Listen;
      return found;
    }
  }
  return found;
}

// Gives the newest start failure in the log, or nothing when the file cannot be read, holds no
// failure, shows a later start, or the record lacks a field. The messages searched for must stay
// the same as those main.cpp logs.
std::optional<StartFailure> LastStartFailure(const std::filesystem::path& path) {
  // A log is rotated at its limit; one write may take it a little past.
  auto text = platform::ReadFile(path, 2 * log::kMaxFileBytes);
  if (!text) return std::nullopt;
  // Each record begins with its time, which holds no space, then level and message: a value that
  // looked the same would be quoted, its quotes escaped.
  const std::string failed = " level=ERROR msg=\"" + std::string(kStartFailed) + "\"";
  // Searching from the end finds the latest failure; older ones no longer matter.
  const std::size_t at = text->rfind(failed);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t begin = text->rfind('\n', at) + 1;  // npos + 1: the first line
  // When the record is the last line and has no newline, find gives npos, and min turns that into
  // the end of the text.
  const std::size_t end = std::min(text->find('\n', at), text->size());
  // The search begins after the failed record because serve() logs "connector started" before it
  // listens: a start that failed at "http server" has that line just ahead of its own error. Only
  // such a line after the failure shows that a later start got further.
  if (text->find(" level=INFO msg=\"connector started\"", end) != std::string::npos) {
    return std::nullopt;
  }
  // A view into text, so it must not outlive it.
  const std::string_view line = std::string_view(*text).substr(begin, end - begin);
  auto step = log::FieldValue(line, "step");
  auto err = log::FieldValue(line, "err");
  if (!step || !err) return std::nullopt;
  return StartFailure{std::move(*step), std::move(*err)};
}

// The page address carries the login code after a "#", a part that browsers do not send in the
// request.
std::string LauncherHTML(std::string_view pageURL) {
  // pageURL holds only an IP literal, a port and hexadecimal digits: nothing to escape in an
  // attribute or a script string.
  const std::string url(pageURL);
  // Three ways lead to the same address: the refresh, the script, and a link to click should
  // neither work. location.replace also keeps this launcher out of the tab's history, so Back does
  // not run it again.
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         url +
         "\">\n"
         "<title>Ringward</title>\n"
         "<script>location.replace(\"" +
         url +
         "\");</script>\n"
         "</head><body><a href=\"" +
         url + "\">Ringward</a></body></html>\n";
}

// The plain-text form, for the alert and standard error. Meant for findings other than kProven,
// whose empty text would leave the first sentence unfinished.
std::string Explanation(const Finding& f, const std::optional<StartFailure>& last,
                        platform::Desktop desktop) {
  std::string text = "The configuration page cannot open: at " + f.address + ", " +
                     std::string(whatTexts(f.what)[kEnglish]);
  if (!f.detail.empty()) {
    // For example, "it was given nothing." with the detail "status 404" becomes "it was given
    // nothing (status 404)."
    text.pop_back();  // the reason's full stop comes after what answered
    text.append(" (").append(f.detail).append(").");
  }
  if (last) text.append("\n").append(failureText(*last, kEnglish)).append(".");
  text.append("\n").append(adviceTexts(f.what, desktop)[kEnglish]);
  return text;
}

// Both languages are written into the page and the script at its end hides one, so without scripts
// the reader sees both. Everything that comes from the finding or the log goes through escapeHTML,
// as it may hold text from outside this program.
std::string ExplanationHTML(const Finding& f, const std::optional<StartFailure>& last,
                            platform::Desktop desktop) {
  const Texts title = {"Ringward : la page de configuration ne s'ouvre pas",
                       "Ringward: the configuration page cannot open"};
  const Texts asked = {"Adresse demandée : ", "Address asked: "};
  const Texts what = whatTexts(f.what);
  const Texts advice = adviceTexts(f.what, desktop);
  std::string html =
      "<!doctype html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<title>Ringward</title>\n"
      "<style>body{font:16px/1.5 system-ui,sans-serif;max-width:42em;margin:2em auto;padding:0 "
      "1em;color:#1a1a1a}h1{font-size:1.3em}.why{font-weight:600}code{background:#eee;padding:0 "
      ".2em}</style>\n"
      "</head><body>\n";
  // lang also serves as the index into each Texts, so the enum's order must match theirs. The ids
  // "fr" and "en" are the ones the closing script looks up to hide a section.
  for (const Lang lang : {kFrench, kEnglish}) {
    const std::string id = lang == kFrench ? "fr" : "en";
    html += "<main id=\"" + id + "\" lang=\"" + id + "\">\n<h1>" + escapeHTML(title[lang]) +
            "</h1>\n<p>" + escapeHTML(asked[lang]) + "<code id=\"address-" + id + "\">" +
            escapeHTML(f.address) + "</code></p>\n<p class=\"why\" id=\"why-" + id + "\">";
    // The reason as a sentence of its own, its first letter a capital (each begins in ASCII).
    std::string reason(what[lang]);
    // The two cases lie 32 apart in ASCII: 'v' (118) becomes 'V' (86). The range test leaves any
    // other first byte alone, so a multibyte letter would not be damaged.
    if (!reason.empty() && reason[0] >= 'a' && reason[0] <= 'z') reason[0] -= 'a' - 'A';
    html += escapeHTML(reason);
    // The detail is not translated: the same text stands in both sections.
    if (!f.detail.empty()) html += " <small>(" + escapeHTML(f.detail) + ")</small>";
    html += "</p>\n";
    if (last) {
      html += "<p id=\"failure-" + id + "\">" + escapeHTML(failureText(*last, lang)) + ".</p>\n";
    }
    html += "<p id=\"advice-" + id + "\">" + escapeHTML(advice[lang]) + "</p>\n</main>\n";
  }
  // The language that the configuration page would show: the one chosen on it, else French.
  html +=
      "<script>\n"
      "var lang = 'fr';\n"
      "try { lang = window.localStorage.getItem('rgwd.lang') || 'fr'; } catch (e) {}\n"
      "if (lang !== 'en') lang = 'fr';\n"
      "document.documentElement.lang = lang;\n"
      "document.getElementById(lang === 'en' ? 'fr' : 'en').hidden = true;\n"
      "</script>\n</body></html>\n";
  return html;
}

}  // namespace rw::cmd
