#include <time.h>

#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace rw::platform {

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Whole seconds rounded down (also before 1970), so the milliseconds are cut off, not rounded.
  auto secs = floor<seconds>(t);
  auto ms = duration_cast<milliseconds>(t - secs).count();
  std::int64_t s = secs.time_since_epoch().count();

  LocalTime lt{};
  lt.millisecond = static_cast<int>(ms);
  time_t tt = static_cast<time_t>(s);
  struct tm tm {};
  if (static_cast<std::int64_t>(tt) == s && localtime_r(&tt, &tm) != nullptr) {
    lt.year = tm.tm_year + 1900;
    lt.month = tm.tm_mon + 1;
    lt.day = tm.tm_mday;
    lt.hour = tm.tm_hour;
    lt.minute = tm.tm_min;
    lt.second = tm.tm_sec;
    lt.offset_seconds = static_cast<int>(tm.tm_gmtoff);
    return lt;
  }
  return UTCTime(secs, lt.millisecond);  // out of the C library's range
}

}  // namespace rw::platform
