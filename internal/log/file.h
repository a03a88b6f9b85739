// The log file: "connector.log" kept below a size. When a write would take it past the limit, the
// file is renamed with ".1" added to its name (replacing the one kept before) and a new file is
// begun, so that the two together never take much more than twice the limit. OpenFile may be
// called from any thread. The sink it returns has no lock: its Write must not run on two threads
// at once, which a Logger guarantees for its outputs (one writing thread at a time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "errors/error.h"
#include "platform/files.h"

namespace rw::log {

inline constexpr std::uint64_t kMaxFileBytes = 16 * 1024 * 1024;

// Opens path for appending (platform::OpenAppend: mode 0600, a regular file only) and rotates it
// at max bytes.
Result<std::unique_ptr<platform::Sink>> OpenFile(const std::filesystem::path& path,
                                                 std::uint64_t max = kMaxFileBytes);

}  // namespace rw::log
