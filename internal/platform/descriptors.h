// The process's use of descriptors, for sizing the HTTP server's connection limit. Any thread may
// ask; the count is of that moment, and other threads may open or close descriptors meanwhile.
#pragma once

#include <cstddef>
#include <optional>

namespace rw::platform {

struct DescriptorUsage {
  std::size_t limit;  // descriptors the process may have open at once
  std::size_t open;   // descriptors open now
};

// The limit and the count, or nullopt where sockets count against no such limit.
std::optional<DescriptorUsage> CountDescriptors();

}  // namespace rw::platform
