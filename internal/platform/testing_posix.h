// Tests only, POSIX: what the tests of the modules that start programs share, a recording
// stand-in program (a shell script) and a temporary folder that puts it first in PATH.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/env.h"
#include "testing/files.h"
#include "testing/wait.h"

namespace rw::platform::testing {

using rw::testing::Slurp;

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
  explicit RecorderDir(const std::string& name) : dir_(name) {
    std::filesystem::create_directories(root() / "bin");
    std::filesystem::create_directories(root() / "work");
    env_.Set("PATH", (root() / "bin").string() + ":/usr/bin:/bin");
    env_.Set("OUT", out().string());
  }

  const std::filesystem::path& root() const { return dir_.root(); }
  // Sets (or removes) an environment variable until this folder goes.
  void SetEnv(const std::string& name, const std::optional<std::string>& value) {
    env_.Set(name, value);
  }
  std::filesystem::path out() const { return root() / "out.txt"; }

  // Waits (bounded) for the recorder to write its file and returns it.
  std::string Await() const {
    rw::testing::WaitUntil([&] { return std::filesystem::exists(out()); });
    return rw::testing::Slurp(out());
  }
  // The recorded arguments, without the lines after them.
  std::string Args() const {
    std::string got = Await();
    return got.substr(0, got.find("cwd="));
  }

 private:
  rw::testing::TempDir dir_;
  rw::testing::ScopedEnv
      env_;  // destroyed first: the variables are put back before the folder goes
};

}  // namespace rw::platform::testing
