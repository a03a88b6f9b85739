/*
 * Holds the arithmetic and atomic steps behind the connection limits. waiting() yields a Wait,
 * which makesRoomBefore ranks and drainable measures against now. claimExpired and pass work
 * alike: load a stored tick count, test it, then compare-exchange, so that one of several racing
 * callers wins. The free functions keep no state.
 */
#include "http/conn_limits.h"

#include <algorithm>

namespace rw::http {

std::optional<ConnTimes::Wait> ConnTimes::waiting() const {
  const Clock::rep since = since_.load();
  if (since == kNever) return std::nullopt;
  // startWaiting stores between_ before since_ and they are read here in the opposite order, so a
  // new since never comes with an older step's flag.
  return Wait{Clock::time_point(Clock::duration(since)), between_.load()};
}

bool ConnTimes::claimExpired(Clock::time_point now) {
  auto deadline = deadline_.load();
  return deadline <= now.time_since_epoch().count() &&
         deadline_.compare_exchange_strong(deadline, kNever);
}

bool makesRoomBefore(const ConnTimes::Wait& a, const ConnTimes::Wait& b) {
  if (a.between != b.between) return a.between;
  return a.since < b.since;
}

bool nearLimit(std::size_t open, std::size_t max) {
  return open * 4 >= max * 3;
}

bool drainable(const ConnTimes::Wait& w, Clock::time_point now) {
  return w.between && now - w.since >= kPressedIdle;
}

std::size_t connectionCap(std::size_t wanted, std::optional<platform::DescriptorUsage> usage) {
  if (!usage) return std::max<std::size_t>(wanted, 1);
  const std::size_t reserve = usage->open + std::min<std::size_t>(64, usage->limit / 4) + 2;
  // The sizes are unsigned: with limit 40 and 30 open the reserve is 42, and 40 - 42 would wrap to
  // a huge room.
  const std::size_t room = usage->limit > reserve ? usage->limit - reserve : 0;
  return std::max<std::size_t>(std::min(wanted, room), 1);
}

std::size_t connectionCap(std::size_t wanted) {
  return connectionCap(wanted, platform::CountDescriptors());
}

std::chrono::milliseconds sweepInterval(const Limits& limits) {
  const auto shortest = std::min({limits.head_timeout, limits.idle_timeout, limits.body_timeout});
  // Whole-number division turns 5 ms into 0, which the lower bound lifts to 1 ms.
  return std::clamp(shortest / 8, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
}

std::chrono::milliseconds acceptBackoff(std::chrono::milliseconds previous) {
  if (previous.count() == 0) return std::chrono::milliseconds{5};
  return std::min(previous * 2, std::chrono::milliseconds{1000});
}

bool ReportThrottle::pass(Clock::time_point now) {
  const auto at = now.time_since_epoch().count();
  auto last = last_.load();
  const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count();
  return (last == kNever || at - last >= gap) && last_.compare_exchange_strong(last, at);
}

}  // namespace rw::http
