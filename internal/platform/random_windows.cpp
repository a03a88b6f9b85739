// The secure random source on Windows: BCryptGenRandom with the system's preferred generator.
// Any thread may call it.
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/random.h"

namespace rw::platform {

Result<> RandomBytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
      return Fail(std::string("BCryptGenRandom: status ") + code);
    }
    out = out.subspan(chunk);
  }
  return {};
}

}  // namespace rw::platform
