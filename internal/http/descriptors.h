// The process's use of descriptors, for sizing the connection limit. One file for each kind of
// system; the build picks the one that applies.
#pragma once

#include <cstddef>
#include <optional>

namespace rw::http::descriptors {

struct Usage {
  std::size_t limit;  // descriptors the process may have open at once
  std::size_t open;   // descriptors open now
};

// The limit and the count, or nullopt where sockets count against no such limit.
std::optional<Usage> Count();

}  // namespace rw::http::descriptors
