// The operating system's cryptographically secure random source. Any thread may call it.
#pragma once

#include <cstddef>
#include <span>

#include "errors/error.h"

namespace rw::platform {

// Fills out with secure random bytes (getrandom on Linux, BCryptGenRandom on Windows).
Result<> RandomBytes(std::span<unsigned char> out);

}  // namespace rw::platform
