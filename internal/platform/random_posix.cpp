// The secure random source on Linux: getrandom(2) on the kernel's pool, which blocks only until
// the pool is first initialised at boot.

#include <sys/random.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/posix_io.h"
#include "platform/random.h"

namespace rw::platform {

Result<> RandomBytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posix::ErrnoError("getrandom", errno));
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace rw::platform
