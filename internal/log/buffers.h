// The per-thread buffers that formatting and the logger reuse from one record to the next, so that
// a steady stream of records allocates nothing once they have grown. Each buffer belongs to its
// own thread.
#pragma once

#include <cstddef>
#include <string>

namespace rw::log {

// What a line buffer starts with; most lines are shorter.
inline constexpr std::size_t kLineReserve = 512;

// Gives back the memory of a buffer that a burst left larger than is worth keeping.
inline void Trim(std::string& buf) {
  constexpr std::size_t kKeepCapacity = 64 * 1024;
  if (buf.capacity() > kKeepCapacity) {
    std::string().swap(buf);
  }
}

}  // namespace rw::log
