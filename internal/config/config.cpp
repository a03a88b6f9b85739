// The configuration record, its JSON form and its file. The JSON form is declared once, as the two
// field tables below; reading, the file layout and the API's compact form all follow them.

#include "config/config.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "platform/random.h"
#include "text/hex.h"

namespace rw::config {

namespace fs = std::filesystem;

namespace {

// Texts are UTF-8; a path made from a plain string would take them in the system's code page on
// Windows.
fs::path u8path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

const json::Fields<ActionConfig>& ActionFields() {
  using json::Empty;
  static const json::Fields<ActionConfig> fields{
      json::Text("name", &ActionConfig::Name),
      json::Text("type", &ActionConfig::Type),
      json::TextList("states", &ActionConfig::States, Empty::kOmit),
      json::TextList("directions", &ActionConfig::Directions, Empty::kOmit),
      json::Text("path", &ActionConfig::Path, Empty::kOmit),
      json::TextList("args", &ActionConfig::Args, Empty::kOmit),
      json::Text("dir", &ActionConfig::Dir, Empty::kOmit),
      json::Text("url", &ActionConfig::URL, Empty::kOmit),
  };
  return fields;
}

const json::Fields<Config>& ConfigFields() {
  using json::Empty;
  static const json::Fields<Config> fields{
      json::Text("listen", &Config::Listen),
      json::Text("secret", &Config::Secret),
      json::TextList("allowed_origins", &Config::AllowedOrigins, Empty::kOmit),
      json::Text("default_country", &Config::DefaultCountry, Empty::kOmit),
      json::RecordList("actions", &Config::Actions, ActionFields()),
  };
  return fields;
}

std::string ToJSON(const Config& cfg, Layout layout) {
  return json::Write(cfg, ConfigFields(), layout == Layout::kIndented);
}

Result<Config> FromJSON(std::string_view text) {
  if (text.starts_with(kBOM)) return json::Read(BlankBOM(text), ConfigFields());
  return json::Read(text, ConfigFields());
}

std::string BlankBOM(std::string_view text) {
  std::string blanked(text);
  if (blanked.starts_with(kBOM)) blanked.replace(0, kBOM.size(), kBOM.size(), ' ');
  return blanked;
}

Result<std::string> newSecret() {
  std::array<unsigned char, 24> bytes;
  // A secret from any weaker source would look just as good and be guessable: none instead.
  if (auto got = platform::RandomBytes(bytes); !got) {
    return Fail("secure random source: " + got.error().message, got.error().code);
  }
  return text::Hex(bytes);
}

Result<> Config::applyDefaults() {
  if (Listen.empty()) Listen = kDefaultListen;
  if (Secret.empty()) {
    auto secret = newSecret();
    if (!secret) return std::unexpected(secret.error());
    Secret = std::move(*secret);
  }
  return {};
}

Result<std::string> DefaultPath() {
  Result<std::string> dir = platform::UserConfigDir();
  if (!dir) return dir;
  const fs::path base = u8path(*dir);
  const std::u8string joined =
      (base / "orbelo-connector" / "config.json").lexically_normal().u8string();
  return std::string(joined.begin(), joined.end());
}

Result<Config> Default() {
  Config cfg;
  if (auto filled = cfg.applyDefaults(); !filled) return std::unexpected(filled.error());
  return cfg;
}

Result<Config> Load(const std::string& path) {
  Result<std::string> text = platform::ReadFile(path, kMaxFileBytes);
  if (!text) {
    // The file comes with the first Save; a file standing where a folder should be counts as a
    // missing folder.
    const std::error_code& code = text.error().code;
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
      return Default();
    }
    return std::unexpected(text.error());
  }
  Result<Config> cfg = FromJSON(*text);
  if (!cfg) return cfg;
  if (auto filled = cfg->applyDefaults(); !filled) return std::unexpected(filled.error());
  return cfg;
}

std::optional<std::string> MachineDefaultPath() {
  for (const std::string& dir : platform::MachineConfigDirs("orbelo-connector", "Ringward")) {
    const std::u8string file = (u8path(dir) / "config.json").u8string();
    std::string found(file.begin(), file.end());
    if (!Missing(found)) return found;
  }
  return std::nullopt;
}

bool Missing(const std::string& path) {
  std::error_code ec;
  // A folder on the way that is a file counts as missing too, as for Load.
  return fs::status(u8path(path), ec).type() == fs::file_type::not_found;
}

Result<Config> Seed(const std::string& path) {
  Result<std::string> text = platform::ReadFile(u8path(path));
  if (!text) return std::unexpected(text.error());  // the message names the file
  Result<Config> cfg = FromJSON(*text);
  if (!cfg) return Fail(path + ": " + cfg.error().message, cfg.error().code);
  // Each user has a secret of their own.
  cfg->Secret.clear();
  if (auto filled = cfg->applyDefaults(); !filled) return std::unexpected(filled.error());
  return cfg;
}

Result<> Save(const std::string& path, const Config& cfg) {
  fs::path file(path);
  if (Result<> made = platform::MakeDirs(file.parent_path()); !made) return made;
  const std::string text = ToJSON(cfg, Layout::kIndented);
  // Rewriting identical bytes would change nothing but cost a flush to disk, which every start
  // would pay; the file must still accept writing, as a real rewrite would require.
  if (auto current = platform::ReadFile(file, text.size()); current && *current == text) {
    if (Result<> writable = platform::CheckWritable(file); !writable) return writable;
    return platform::MakePrivate(file);  // it holds the secret, whatever mode it was given
  }
  return platform::WriteFileAtomic(file, text);
}

}  // namespace rw::config
