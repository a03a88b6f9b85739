// Test helpers shared by the tests of the modules that start programs: a recording stand-in
// program and a temporary folder that puts it first in PATH. Tests only.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/wait.h"

namespace rw::platform::testing {

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes an executable shell script at p that records, in the file named by $OUT (written whole,
// by rename), its arguments one per line in brackets, then "cwd=" its working folder, "stdout="
// where its standard output goes, its blocked-signal mask, and "leaked" when descriptor $FD is
// open. The mask is read by the shell itself, with built-ins: while it starts a child (grep, say),
// the shell blocks every signal for a moment, and the child could read that mask instead.
inline void WriteRecorder(const std::filesystem::path& p) {
  std::ofstream(p) << "#!/bin/sh\n"
                      "so=$(readlink /proc/$$/fd/1)\n"
                      "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
                      "  echo \"cwd=$(pwd)\"\n"
                      "  echo \"stdout=$so\"\n"
                      "  while IFS= read -r l; do\n"
                      "    case $l in SigBlk:*) printf '%s\\n' \"$l\" ;; esac\n"
                      "  done < /proc/$$/status\n"
                      "  if [ -e /proc/$$/fd/${FD:-999} ]; then echo leaked; fi\n"
                      "} > \"$OUT.part\"; mv \"$OUT.part\" \"$OUT\"\n";
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// A temporary folder with bin/ first in PATH and $OUT pointing at out.txt inside it; everything is
// put back on destruction.
class RecorderDir {
 public:
  explicit RecorderDir(const std::string& name)
      : root_(std::filesystem::temp_directory_path() /
              ("rw-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "work");
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("OUT", out().c_str(), 1);
  }
  ~RecorderDir() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(root_);
  }
  RecorderDir(const RecorderDir&) = delete;
  RecorderDir& operator=(const RecorderDir&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path out() const { return root_ / "out.txt"; }

  // Waits (bounded) for the recorder to write its file and returns it.
  std::string Await() const {
    rw::testing::WaitUntil([&] { return std::filesystem::exists(out()); });
    return Slurp(out());
  }
  // The recorded arguments, without the lines after them.
  std::string Args() const {
    std::string got = Await();
    return got.substr(0, got.find("cwd="));
  }

 private:
  std::filesystem::path root_;
  std::string oldPath_;
};

}  // namespace rw::platform::testing
