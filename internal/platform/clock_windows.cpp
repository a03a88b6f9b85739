// Local civil time on Windows, from the system's time-zone settings with their daylight-saving
// rules for the year in question. Any thread may call it.
#include <windows.h>

#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace rw::platform {
namespace {

// 100-nanosecond intervals between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr std::int64_t kEpochDiff = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;

FILETIME toFileTime(std::int64_t ticks) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return ft;
}

std::int64_t fromFileTime(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                   ft.dwLowDateTime);
}

}  // namespace

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Whole seconds rounded down (also before 1970), so the milliseconds are cut off, not rounded.
  auto secs = floor<seconds>(t);
  auto ms = duration_cast<milliseconds>(t - secs).count();
  const std::int64_t s = secs.time_since_epoch().count();

  LocalTime lt{};
  lt.millisecond = static_cast<int>(ms);
  // FILETIME reaches from 1601 to 30827; SYSTEMTIME needs the high bit clear.
  constexpr std::int64_t kMin = -kEpochDiff / kTicksPerSecond;
  constexpr std::int64_t kMax = (0x7FFFFFFFFFFFFFFFLL - kEpochDiff) / kTicksPerSecond - 86400 * 2;
  if (s >= kMin && s <= kMax) {
    const FILETIME utcFt = toFileTime(s * kTicksPerSecond + kEpochDiff);
    SYSTEMTIME utc, local;
    TIME_ZONE_INFORMATION tz;
    FILETIME localFt;
    if (::FileTimeToSystemTime(&utcFt, &utc) &&
        ::SystemTimeToTzSpecificLocalTime(
            ::GetTimeZoneInformationForYear(utc.wYear, nullptr, &tz) ? &tz : nullptr, &utc,
            &local) &&
        ::SystemTimeToFileTime(&local, &localFt)) {
      lt.year = local.wYear;
      lt.month = local.wMonth;
      lt.day = local.wDay;
      lt.hour = local.wHour;
      lt.minute = local.wMinute;
      lt.second = local.wSecond;
      lt.offset_seconds =
          static_cast<int>((fromFileTime(localFt) - fromFileTime(utcFt)) / kTicksPerSecond);
      return lt;
    }
  }
  return UTCTime(secs, lt.millisecond);  // out of the system's range
}

}  // namespace rw::platform
