// What starting programs needs on every platform.
#include "platform/process.h"

#include <system_error>
#include <thread>

namespace rw::platform {

void Reap(Process p) {
  try {
    std::thread([p] { Wait(p); }).detach();
  } catch (const std::system_error&) {
    Wait(p);  // no thread to be had: wait here rather than leave the process unreaped
  }
}

}  // namespace rw::platform
