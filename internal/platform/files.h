// Files and folders, with errors as values. Paths are UTF-8 texts held in std::filesystem::path;
// a missing file or folder is reported with the code std::errc::no_such_file_or_directory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace rw::platform {

// The per-user configuration folder: %AppData% on Windows; $XDG_CONFIG_HOME, else $HOME/.config,
// elsewhere.
Result<std::string> UserConfigDir();

// The machine-wide configuration folders, most important first, each joined with the
// application's folder of this system's convention: on Windows the system's ProgramData folder
// joined with windowsName; elsewhere every absolute folder of $XDG_CONFIG_DIRS (when unset or
// empty, /etc/xdg) joined with posixName. None of them need exist.
std::vector<std::string> MachineConfigDirs(std::string_view posixName,
                                           std::string_view windowsName);

// Creates dir and every missing ancestor with mode 0755; an existing folder is fine.
Result<> MakeDirs(const std::filesystem::path& dir);

// Reads the whole of a regular file (a link to one is followed) that holds at most max bytes.
// Anything else fails at once without reading: a folder ("is a directory"), a FIFO, a device or a
// socket ("not a regular file", also when nothing writes to the FIFO), a larger file ("larger than
// max bytes", code std::errc::file_too_large).
Result<std::string> ReadFile(const std::filesystem::path& path,
                             std::size_t max = static_cast<std::size_t>(-1));

// Replaces the file at path by data without ever leaving a partly written file behind: the text
// goes to a temporary file in the same folder (mode 0600), is flushed to disk and renamed over
// path. Fails, leaving path untouched, when an existing path cannot be opened for writing.
Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view data);

// Fails, as WriteFileAtomic would, when an existing file at path cannot be opened for writing;
// succeeds when it can or when there is no file. Writes nothing.
Result<> CheckWritable(const std::filesystem::path& path);

// An append-only output: standard error or a file opened for appending. Write never throws and
// reports whether the whole text was written; callers may ignore it.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Write(std::string_view data) = 0;
};

std::unique_ptr<Sink> StderrSink();
// Opens path for appending, creating it with mode 0644 when missing.
Result<std::unique_ptr<Sink>> OpenAppend(const std::filesystem::path& path);

}  // namespace rw::platform
