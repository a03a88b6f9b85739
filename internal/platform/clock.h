// Local civil time for log lines. Any thread may call it.
#pragma once

#include <chrono>

namespace rw::platform {

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
  int offset_seconds;  // east of UTC
};

// The local time of t, milliseconds cut off (not rounded).
LocalTime ToLocalTime(std::chrono::system_clock::time_point t);

// The UTC time of secs, for times outside what the system converts.
LocalTime UTCTime(std::chrono::sys_seconds secs, int millisecond);

}  // namespace rw::platform
