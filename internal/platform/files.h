// Files and folders, with errors as values. Paths are UTF-8 texts held in std::filesystem::path;
// a missing file or folder is reported with the code std::errc::no_such_file_or_directory. Any
// thread may call the functions. A Sink takes no lock of its own: any thread may write to it, but
// texts written from two threads at once may interleave, so a sink shared between threads is
// written under its owner's lock (the logger's).
#pragma once

#include <cstdint>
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

// Creates dir and every missing ancestor with mode 0700 (they hold the user's secret and callers'
// numbers); an existing folder is fine and keeps its mode.
Result<> MakeDirs(const std::filesystem::path& dir);

// Reads the whole of a regular file (a link to one is followed) that holds at most max bytes.
// Anything else fails at once without reading: a folder ("is a directory"), a FIFO, a device or a
// socket ("not a regular file", also when nothing writes to the FIFO), a larger file ("larger than
// max bytes", code std::errc::file_too_large).
Result<std::string> ReadFile(const std::filesystem::path& path,
                             std::size_t max = static_cast<std::size_t>(-1));

// Replaces the file at path by data without ever leaving a partly written file behind: the text
// goes to a temporary file in the same folder, is flushed to disk and renamed over path. The new
// file has mode 0600, whatever the mode of the one it replaces. Fails, leaving path untouched, when
// an existing path cannot be opened for writing.
Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view data);

// Fails, as WriteFileAtomic would, when an existing file at path cannot be opened for writing;
// succeeds when it can or when there is no file. Writes nothing.
Result<> CheckWritable(const std::filesystem::path& path);

// Gives the file at path mode 0600 when it has another: readable and writable by its owner alone.
// Nothing to do on Windows, where a file in the user's profile is the user's alone.
Result<> MakePrivate(const std::filesystem::path& path);

// Renames from to to, replacing a file that stands there.
Result<> RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// An append-only output: standard error or a file opened for appending. Write never throws and
// reports whether the whole text was written; callers may ignore it.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Write(std::string_view data) = 0;
};

std::unique_ptr<Sink> StderrSink();
// Standard output, for the answers of commands that print one.
std::unique_ptr<Sink> StdoutSink();

// A file opened for appending, and how many bytes it held when opened.
struct AppendFile {
  std::unique_ptr<Sink> sink;
  std::uint64_t size = 0;
};
// Opens path for appending, creating it with mode 0600 when missing and giving an existing file
// that mode (the log holds callers' numbers and names). Anything but a regular file (a FIFO, a
// device, a socket) is refused at once, without blocking, with "open PATH: not a regular file" and
// the code std::errc::invalid_argument.
Result<AppendFile> OpenAppend(const std::filesystem::path& path);

}  // namespace rw::platform
