#include "platform/memory.h"

namespace rw::platform {

// The process heap is one pool already.
void LimitAllocatorPools() {}

}  // namespace rw::platform
