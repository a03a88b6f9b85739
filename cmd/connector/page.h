// Page mode: opens the configuration page of this user's connector, with its key, in the default
// browser. Runs on the start-up thread; the process ends right after.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "errors/error.h"

namespace rw::cmd {

// What page mode did, for start-up to turn into an exit status and messages.
struct PageOpened {
  enum class How {
    kProven,     // this user's connector proved itself; the page was opened
    kNoAnswer,   // nothing answers at the address; the page was opened anyway
    kNotOpened,  // nothing answers, and the desktop would show nobody why (Windows)
  } how;
  std::string address;  // the IP literal and port asked
};

// Asks the server at cfg.Listen's local address to prove that it holds cfg.Secret (a fresh
// challenge, answered with Proof) and only then writes the launcher beside configPath and opens
// it: a page that moves the browser on to the configuration page with its key, so that the key
// never stands on a command line. An error when anything else answers, or when the launcher
// cannot be written or opened; nothing is opened then.
Result<PageOpened> OpenPage(const config::Config& cfg, const std::string& configPath);

// The message of the record that a start that failed leaves in the log file, with the attributes
// "step" and "err" of its fatal line.
inline constexpr std::string_view kStartFailed = "start failed";

// The last record of a start that failed in the log file at path, without its line feed, when no
// start since has got as far as serving ("connector started" after it); empty when there is none
// or the log cannot be read.
std::string LastStartFailure(const std::filesystem::path& path);

// The launcher's text: it sends the browser to pageURL (the address's page with "#key=" and the
// key) at once, without keeping itself in the history.
std::string LauncherHTML(std::string_view pageURL);

}  // namespace rw::cmd
