// The process's memory allocator. Call from main before any other thread exists.
#pragma once

namespace rw::platform {

// Keeps the allocator from giving threads pools of their own (glibc makes up to eight per core, on
// demand, and each keeps what it once held), so that resident memory stays flat while connection
// threads come and go. Nothing to do where the allocator does not work that way.
void LimitAllocatorPools();

}  // namespace rw::platform
