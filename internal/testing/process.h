// Tests only: a program started by a test (or, on Windows, a running process that it found), to
// wait for, ask about and end. One class, with a file for POSIX (fork and exec, so that limits,
// capabilities and standard error can be set up for the child alone) and one for Windows
// (CreateProcessW). Use from the test's own thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rw::testing {

// This process's id.
int CurrentProcessId();

// Where a child's standard error goes.
enum class StderrKind {
  File,        // the file named by ChildOptions::stderrFile (none at all when that is empty)
  Closed,      // no standard error, as for a program started from a desktop
  DiskFull,    // POSIX: /dev/full, where every write fails with ENOSPC
  BrokenPipe,  // POSIX: a pipe whose reading end is already closed: every write fails with EPIPE
};

struct ChildOptions {
  StderrKind stderrKind = StderrKind::File;
  std::filesystem::path stderrFile;
  // NAME=value entries added to (or replacing those of) the test's environment.
  std::vector<std::string> env;
  // POSIX only. RLIMIT_FSIZE in bytes, with SIGXFSZ ignored so that a write past it fails (EFBIG)
  // as a write to a full disk does, instead of killing the process. Negative: no limit.
  long long fileSizeLimit = -1;
  // POSIX only. RLIMIT_NOFILE: the most descriptors the child may hold. Negative: the test's own.
  int openFilesLimit = -1;
  // POSIX only. Runs the child without the capabilities that let root ignore file permissions and
  // immutable flags, so that a read-only folder is read-only for it as for any user.
  bool withoutOverride = false;
  // Windows only. Starts the child suspended: it holds its program file but never begins to run.
  bool suspended = false;
  // Windows only. A primary token whose user and rights the child runs with (CreateProcessAsUserW);
  // nullptr: the test's own.
  void* token = nullptr;
};

class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] with the rest as its arguments (on Windows quoted into one command line as
  // programs there split it), set up by opts. A process started here that still runs when this
  // object goes is killed. A failure to start is a test failure, and gives an empty Process.
  static Process Start(const std::vector<std::string>& argv, const ChildOptions& opts = {});
  // Starts a command line as the user's shell would (POSIX: sh -c; Windows: the line as given,
  // the program looked up as CreateProcessW does), set up by opts; with no standard error file
  // named there, it inherits the test's standard streams.
  static Process StartCommandLine(std::string_view line, const ChildOptions& opts = {});
  // Windows only: a running process found by the test, from a handle that this object closes; it
  // is not ended on destruction.
  static Process Adopt(void* handle);

  explicit operator bool() const { return id_ > 0; }
  int Id() const { return id_; }
  // The process handle on Windows (nullptr elsewhere).
  void* Handle() const { return handle_; }

  // Windows only: the running processes that this one started, adopted (see Adopt); with a name,
  // only those whose program file has that name, letter case ignored. (A process whose parent id
  // matches but that began before this one had an earlier holder of the id as its parent.)
  std::vector<Process> Children(std::string_view name = {}) const;
  // Windows only: every running process whose program file passes keep, adopted (see Adopt).
  static std::vector<Process> FindRunning(
      const std::function<bool(const std::filesystem::path&)>& keep);
  // The program file of the running process; empty when it cannot be read.
  std::filesystem::path Program() const;

  // The exit status (POSIX: 128 + the signal for a process that a signal ended), or -1 when the
  // process has not ended within limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool Running() const { return Wait(std::chrono::milliseconds(0)) < 0; }
  // Ends the process at once and waits for it.
  void Kill();
  // What it wrote to its standard error file.
  std::string Stderr() const;

 private:
  void release();
  // Windows: starts text (program: the file to run; empty: the line's first word, looked up as
  // CreateProcessW does) set up by opts; ownStreams: with opts's standard error alone instead of
  // the test's standard streams.
  static Process launch(std::string_view program, std::string_view text, const ChildOptions& opts,
                        bool ownStreams);

  int id_ = 0;
  void* handle_ = nullptr;
  bool owned_ = false;       // started here: killed on destruction
  mutable int status_ = -1;  // once known
  std::filesystem::path stderr_;
};

}  // namespace rw::testing
