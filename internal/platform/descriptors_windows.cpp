#include "platform/descriptors.h"

namespace rw::platform {

// Windows counts sockets as kernel handles, with no per-process limit to keep under.
std::optional<DescriptorUsage> CountDescriptors() {
  return std::nullopt;
}

}  // namespace rw::platform
