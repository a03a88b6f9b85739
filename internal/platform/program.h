// The program that this process runs, as installed: whether an upgrade has replaced it since the
// process started, and the restart into what is installed now. Any thread may ask; RestartInto
// belongs to the one thread that ends this program.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace rw::platform {

struct ProgramFile {
  std::string path;  // where this process's program was started from
  // Whether what is at path now is another file than the one that runs (or none).
  bool replaced = false;
  bool gone = false;  // nothing at path any more
};
// Call it once as the program starts: Windows notes then which file runs (Linux asks the kernel).
Result<ProgramFile> ThisProgram();

using Environment = std::vector<std::pair<std::string, std::string>>;
// Runs the program at path instead of this one, with args (args[0] the name it was started with)
// and this process's environment plus extra. Linux: in this very process, which keeps its id and,
// of its descriptors, those in keep alone (every other is closed on exec); returns only on failure.
// Windows: a new process, started with this process's own command line, which inherits nothing;
// returns its id, and this process then ends.
Result<std::uint32_t> RestartInto(const std::string& path, std::span<const std::string> args,
                                  const Environment& extra, std::span<const std::uintptr_t> keep);

}  // namespace rw::platform
