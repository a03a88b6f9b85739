// The configuration record and its file "config.json". Plain data; none of these operations
// locks anything. Any thread may call them, and a Config is a plain value that one thread changes
// at a time. Two saves of one file at once leave one text or the other, whole, but not surely the
// later one: the bridge server saves under its own lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "json/json.h"

namespace rw::config {

// One configured action.
struct ActionConfig {
  std::string Name;
  std::string Type;
  std::vector<std::string> States;
  std::vector<std::string> Directions;
  std::string Path;
  std::vector<std::string> Args;
  std::string Dir;
  std::string URL;

  bool operator==(const ActionConfig&) const = default;
};

struct Config {
  std::string Listen;
  std::string Secret;
  std::vector<std::string> AllowedOrigins;
  std::string DefaultCountry;
  // Absent (written null) differs from present and empty (written []).
  std::optional<std::vector<ActionConfig>> Actions;

  // Fills the empty defaulted fields in place: Listen "127.0.0.1:8787", Secret a new secret; an
  // error when the system's secure random source fails.
  Result<> applyDefaults();

  bool operator==(const Config&) const = default;
};

inline constexpr const char* kDefaultListen = "127.0.0.1:8787";

// The default path of the configuration file: the per-user configuration folder, then
// "orbelo-connector", then "config.json".
Result<std::string> DefaultPath();
// Every text empty and every list absent, then applyDefaults.
Result<Config> Default();
// A configuration file larger than this is refused: no hand-written one comes near it.
inline constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// The configuration in the file at path; the defaults when the file or a folder on its path does
// not exist. A path that names no regular file (a folder, a FIFO, a device) or a file larger than
// kMaxFileBytes fails without reading it. Never writes.
Result<Config> Load(const std::string& path);

// The administrator's default configuration, which a user without a configuration file starts
// from: the first "config.json" that exists in the machine-wide configuration folders
// (%ProgramData%\Ringward on Windows, "orbelo-connector" in each folder of $XDG_CONFIG_DIRS
// elsewhere). nullopt when there is none.
std::optional<std::string> MachineDefaultPath();
// Whether nothing stands at path, or a folder on its path does not exist: the case in which Load
// returns the defaults.
bool Missing(const std::string& path);
// A user's first configuration, made from the administrator's file at path: read by Load's rules
// and completed with the defaults, every field taken but the secret, which is always a new one.
// An error names the file. Never writes.
Result<Config> Seed(const std::string& path);

// Writes cfg to path in the file layout, creating the folder first (mode 0700). The file is
// replaced whole, never left half written, and has mode 0600 afterwards whatever it had before; an
// existing file that cannot be opened for writing makes it fail untouched. A file that already
// holds exactly that text is not rewritten, once it is known to accept writing.
Result<> Save(const std::string& path, const Config& cfg);

// The two JSON forms of a configuration. Both hold every field, the secret included.
enum class Layout {
  kIndented,  // the file layout
  kCompact,   // the configuration API's form: no white space outside texts
};
// The configuration in the given layout, without a line feed at the end.
std::string ToJSON(const Config& cfg, Layout layout);
// Decodes one JSON text into a record by the reading rules, without applying the defaults. A
// leading byte-order mark is read as blank.
Result<Config> FromJSON(std::string_view text);

// The byte-order mark, U+FEFF in UTF-8, that Windows editors put at the start of a file they save.
// A configuration or an update may begin with one; none is ever written.
inline constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// text with its leading byte-order mark made three spaces, so that what the reading rules say
// about the text still counts its bytes from the start of the file; text as it is otherwise.
std::string BlankBOM(std::string_view text);

// The JSON forms of the records as field tables, for other records that hold them (the body of a
// configuration update holds a list of actions).
const json::Fields<ActionConfig>& ActionFields();
const json::Fields<Config>& ConfigFields();

// 48 lowercase hexadecimal characters from the secure random source; an error when it fails.
Result<std::string> newSecret();

}  // namespace rw::config
