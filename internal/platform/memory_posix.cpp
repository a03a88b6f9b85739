#include <malloc.h>

#include "platform/memory.h"

namespace rw::platform {

void LimitAllocatorPools() {
  // One arena: each thread's cache of small blocks still spares most allocations the arena's lock.
  (void)::mallopt(M_ARENA_MAX, 1);
}

}  // namespace rw::platform
