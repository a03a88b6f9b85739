// Tests only: the built connector as a child process of an end-to-end test, with one interface on
// every system: started with its arguments and its standard error in a file (or none at all, as
// from the desktop), waited for until it serves, asked to stop the way the system asks a program
// without a console (POSIX: SIGTERM; Windows: WM_CLOSE to its hidden window, as "taskkill" and the
// installer do), and waited for. A file for POSIX, which also tells what /proc says of the running
// process, and one for Windows. Use from the test's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/process.h"

namespace rw::testing {

// The connector that the build made, as an absolute path; resolved at the first call, while the
// current folder is still the one ctest started the test in.
const std::filesystem::path& ConnectorProgram();

// Whether a connector answers on port now: OPTIONS /hello gets its 204.
bool Serving(std::uint16_t port);
// Waits, at most limit, until a connector answers on port.
bool AwaitServing(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(30));

class Connector {
 public:
  // Starts the connector with args, its standard error in stderrFile (none at all when that is
  // empty), set up by opts (see ChildOptions: most of them are POSIX only). runAs: the words that
  // start it, before the connector's own path (setpriv as another user). Killed on destruction
  // when it still runs.
  Connector(const std::vector<std::string>& args, const std::filesystem::path& stderrFile,
            ChildOptions opts = {}, const std::vector<std::string>& runAs = {});
  // A connector that the test did not start (found running, see Process::Adopt); not ended on
  // destruction.
  explicit Connector(Process running) : proc_(std::move(running)) {}
  Connector() = default;
  Connector(Connector&&) = default;
  Connector& operator=(Connector&&) = default;

  explicit operator bool() const { return static_cast<bool>(proc_); }
  const Process& Proc() const { return proc_; }
  int Id() const { return proc_.Id(); }

  // The exit status, or -1 when it has not ended within limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return proc_.Wait(limit);
  }
  bool Running() const { return proc_.Running(); }
  // What it wrote to its standard error file.
  std::string Stderr() const { return proc_.Stderr(); }

  // Waits until it answers on port; false when the process ended first.
  bool AwaitServing(std::uint16_t port) const;
  // Waits until a stop request can reach it: at once on POSIX, where a signal needs nothing of
  // the process; on Windows until it has made its hidden window (which needs a display). False
  // when it ended first or no window came.
  bool AwaitStoppable() const;
  // Asks it to stop (POSIX: SIGTERM; Windows: WM_CLOSE to its hidden window, once it has one);
  // false when the request could not be made.
  bool RequestStop() const;
  // Asks it to stop and returns its exit status; -1 when the request could not be made or it did
  // not end in time.
  int Stop() const { return RequestStop() ? Wait() : -1; }
  // Waits, at most 30 seconds each, for every running process named exe that it started (see
  // Process::Children: Windows only).
  void AwaitChildren(std::string_view exe) const;

  // Windows only: whether any window of the process is visible.
  bool HasVisibleWindow() const;

  // POSIX only: sends signal sig.
  void Signal(int sig) const;
  // POSIX only: waits until the process listens on port, without connecting to it; false when it
  // ended first. Until a first client comes, the process holds only what it keeps while idle.
  bool AwaitListening(std::uint16_t port) const;
  // POSIX only: whether one of the process's sockets listens on port.
  bool Listening(std::uint16_t port) const;
  // POSIX only, what /proc says of the running process: its threads, its open descriptors, the
  // processor time used so far (user and system, in clock ticks), its resident memory and the most
  // it has had so far.
  int Threads() const;
  int OpenFiles() const;
  long CPUTicks() const;
  long ResidentKiB() const;
  long PeakResidentKiB() const;
  // POSIX only: whether one of its descriptors is target, as /proc shows where it leads
  // ("anon_inode:inotify", "/dev/null").
  bool Holds(std::string_view target) const;
  // Linux on x86-64 only: its threads that are due to wake within limit of their own accord: each
  // one that runs, or waits in a system call with a shorter time limit, or one that /proc does
  // not show; as "<thread id>: <what /proc/<pid>/task/<tid>/syscall says>". nullopt where /proc
  // does not tell (another processor, or no right to look).
  std::optional<std::vector<std::string>> ThreadsDueWithin(std::chrono::milliseconds limit) const;

 private:
  Process proc_;
};

}  // namespace rw::testing
