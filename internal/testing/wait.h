// Tests only: waiting for a condition that another thread or process brings about, within a time
// limit, instead of sleeping a fixed time and hoping it came.
#pragma once

#include <chrono>
#include <functional>

namespace rw::testing {

// Calls done every few milliseconds until it returns true (then true) or limit has passed (then
// false).
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace rw::testing
