// Starting programs. StartProcess hands back a started process; Wait blocks until it has ended and
// releases what the start held. Both may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace rw::platform {

struct Process {
  long long id = 0;      // process id
  long long handle = 0;  // process handle on Windows, unused elsewhere
};

// Starts program with args (not including the program itself) in the folder dir (the current
// folder when dir is empty). Standard input, output and error are connected to the null device; the
// environment is inherited. A program text without a folder part is searched for in PATH only (and
// with the PATHEXT extensions on Windows); a relative path with a folder part is taken relative to
// dir when set.
Result<Process> StartProcess(const std::string& program, std::span<const std::string> args,
                             const std::string& dir);

// How a process ended: with an exit status, or killed by a signal (POSIX only).
struct Exit {
  bool signaled = false;
  long long code = 0;  // the exit status, or the signal's number
  // Ended otherwise than with status 0.
  bool failed() const { return signaled || code != 0; }
  bool operator==(const Exit&) const = default;
};

// Whether the process with this id has ended (Linux also counts one that is ending: a zombie, or
// one whose end has begun); false while it runs, or when the system will not say.
bool ProcessEnded(std::uint32_t id);

// Waits for the process to end, releases it and says how it ended.
Exit Wait(Process p);
// Leaves a thread of its own to Wait for the process, so the caller never waits for it; that
// thread then calls ended, when set, with how the process ended.
void Reap(Process p, std::function<void(Exit)> ended = {});

// Opens url with the desktop's default handler (xdg-open; rundll32 url.dll,FileProtocolHandler on
// Windows) and returns once the opener has started; ended, when set, is then called on a thread of
// its own with how the opener ended (see Reap).
Result<> OpenURL(const std::string& url, std::function<void(Exit)> ended = {});

// The file: URL of a file, made absolute, with every byte but the unreserved ones and "/" and ":"
// percent-encoded: file:///home/ann/x%20y.html, file:///C:/Users/Ann/x.html.
std::string FileURL(const std::filesystem::path& file);

// Windows command line for program and args, each element written by the Microsoft C run-time
// convention that CommandLineToArgvW parses back. Pure; used on every platform by tests.
std::string BuildCommandLine(std::string_view program, std::span<const std::string> args);

}  // namespace rw::platform
