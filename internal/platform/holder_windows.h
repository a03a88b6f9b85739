// Windows only, inside the platform layer: the second half of HolderOf, what is known of the
// process that the TCP table names as a listener's owner. Apart so that the tests can try it on
// processes of their own: Wine's table names no process for a listening socket, whose Unix socket
// only the wineserver holds. Any thread may call it.
#pragma once

#include <cstdint>

#include "platform/holder.h"

namespace rw::platform {

// The holder that process pid is: pid itself, its session, and, where this process may open it,
// its account and its program's file name.
AddressHolder HolderOfProcess(std::uint32_t pid);

}  // namespace rw::platform
