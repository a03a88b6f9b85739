// The secure random source on Linux: getrandom(2) on the kernel's pool, which blocks only until
// the pool is first initialised at boot.

#include <sys/random.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/random.h"

namespace rw::platform {

Result<> RandomBytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code code(errno, std::generic_category());
      return Fail("getrandom: " + code.message(), code);
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace rw::platform
