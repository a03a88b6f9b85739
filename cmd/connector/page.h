// Page mode: opens the configuration page of this user's connector in the default browser, through
// a launcher: a file of the user's own, beside the configuration, that the browser is given. The
// key stands in no address: the launcher carries only a one-time login code, asked of a server
// that has just proved it holds the key, and the page trades it for the key at that server. When
// nothing proves itself, the launcher carries nothing and says what is wrong instead. Runs on the
// start-up thread; the process ends right after.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "errors/error.h"
#include "platform/alert.h"

namespace rw::cmd {

// What page mode found at the connector's address.
struct Finding {
  enum class What {
    kProven,        // this user's connector proved itself and gave a login code
    kNoAnswer,      // nothing answers at the address
    kOtherAnswers,  // something answers there, but proves nothing: not this user's connector
    kSilent,        // something takes connections there but gives no reply in time
    kNotRunning,    // the machine's router answers: this user's connector is not running
    kOutdated,      // this user's connector proved itself but gives no login code (older version)
  } what = What::kNoAnswer;
  std::string address;  // the IP literal and port asked
  std::string detail;   // what answered, for kOtherAnswers, kSilent and kOutdated
  std::string code;     // the login code, for kProven
};

// Asks the server at cfg.Listen's local address to prove that it holds cfg.Secret (a fresh
// challenge, answered with server::Proof) and then, on the same connection, for a login code. The
// key goes nowhere before the proof. An error only when page mode itself cannot go on (no random
// source, an address that is not one).
Result<Finding> AskConnector(const config::Config& cfg);

// The message of the record that a start that failed leaves in the log file, with the attributes
// "step" and "err" of its fatal line.
inline constexpr std::string_view kStartFailed = "start failed";

// The last start that failed, from the log file at path, when no start since has got as far as
// serving ("connector started" after it); nothing when there is none or the log cannot be read.
struct StartFailure {
  std::string step, err;
};
std::optional<StartFailure> LastStartFailure(const std::filesystem::path& path);

// The launcher's text when the connector proved itself: it sends the browser to pageURL (the
// address's page with "#code=" and the login code) at once, without keeping itself in the history.
std::string LauncherHTML(std::string_view pageURL);

// What is wrong when the connector did not prove itself, and what to do: the address asked, why,
// the last failed start, how to start the connector on this desktop. As one English text for
// standard error or a message box, and as the launcher's page, in French and English, the one
// shown chosen as the configuration page chooses its language.
std::string Explanation(const Finding& f, const std::optional<StartFailure>& last,
                        platform::Desktop desktop);
std::string ExplanationHTML(const Finding& f, const std::optional<StartFailure>& last,
                            platform::Desktop desktop);

}  // namespace rw::cmd
