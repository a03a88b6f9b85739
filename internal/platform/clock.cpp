// What reading the local time needs on every platform.
#include "platform/clock.h"

namespace rw::platform {

// Uses calendar arithmetic alone, with no system call that could refuse a distant year; the offset
// is 0.
LocalTime UTCTime(std::chrono::sys_seconds secs, int millisecond) {
  using namespace std::chrono;
  // Rounds down, so the time of day is never negative: -1 second is 1969-12-31 at 23:59:59.
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{sys_days{days}};
  const hh_mm_ss hms{secs - days};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count()),
          millisecond,
          0};
}

}  // namespace rw::platform
