// Starting programs. StartProcess hands back a started process; Wait blocks until it has ended and
// releases what the start held. Both may be called from any thread.
#pragma once

#include <filesystem>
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

// Waits for the process to end and releases it; the exit status is discarded.
void Wait(Process p);
// Leaves a thread of its own to Wait for the process, so the caller never waits for it.
void Reap(Process p);

// Opens url with the desktop's default handler (xdg-open; rundll32 url.dll,FileProtocolHandler on
// Windows) and returns once the opener has started.
Result<> OpenURL(const std::string& url);

// The file: URL of a file, made absolute, with every byte but the unreserved ones and "/" and ":"
// percent-encoded: file:///home/ann/x%20y.html, file:///C:/Users/Ann/x.html.
std::string FileURL(const std::filesystem::path& file);

// Windows command line for program and args, each element written by the Microsoft C run-time
// convention that CommandLineToArgvW parses back. Pure; used on every platform by tests.
std::string BuildCommandLine(std::string_view program, std::span<const std::string> args);

}  // namespace rw::platform
