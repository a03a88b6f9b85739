// The connection limits as plain logic, with the clock given rather than read: the cap the
// descriptor limit leaves, deadlines and their sweep, which connection makes room or is drained,
// the sweep interval, the pause after failed accepts and the once-a-minute throttle.
#include "http/conn_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace rw::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const Clock::time_point t0 = Clock::time_point{} + 24h;

TEST(ConnLimits, ConnectionCapKeepsAReserveOfDescriptors) {
  struct Case {
    std::size_t wanted;
    std::optional<platform::DescriptorUsage> usage;
    std::size_t cap;
  };
  const Case cases[] = {
      {1024, std::nullopt, 1024},
      {0, std::nullopt, 1},
      {1024, platform::DescriptorUsage{.limit = 1024, .open = 10}, 948},  // 10 + 64 + 2 kept
      {1024, platform::DescriptorUsage{.limit = 1'000'000, .open = 10}, 1024},
      {1024, platform::DescriptorUsage{.limit = 256, .open = 20}, 170},  // 20 + 64 + 2
      {1024, platform::DescriptorUsage{.limit = 100, .open = 5}, 68},    // 5 + 25 + 2
      {1024, platform::DescriptorUsage{.limit = 40, .open = 30}, 1},     // no room left at all
      {1024, platform::DescriptorUsage{.limit = 42, .open = 30}, 1},
      {0, platform::DescriptorUsage{.limit = 1024, .open = 0}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionCap(c.wanted, c.usage), c.cap)
        << "wanted " << c.wanted << ", limit " << (c.usage ? c.usage->limit : 0) << ", open "
        << (c.usage ? c.usage->open : 0);
  }
}

TEST(ConnLimits, SweepIntervalIsAnEighthOfTheShortestTimeoutWithinBounds) {
  struct Case {
    milliseconds head, idle, body, interval;
  };
  const Case cases[] = {
      {30s, 2min, 30s, 1000ms},  // the defaults: a second at most
      {4s, 2min, 30s, 500ms},    {30s, 80ms, 30s, 10ms},
      {30s, 2min, 800ms, 100ms}, {5ms, 2min, 30s, 1ms},  // a millisecond at least
  };
  for (const auto& c : cases) {
    Limits limits;
    limits.head_timeout = c.head;
    limits.idle_timeout = c.idle;
    limits.body_timeout = c.body;
    EXPECT_EQ(sweepInterval(limits), c.interval)
        << c.head.count() << "/" << c.idle.count() << "/" << c.body.count() << " ms";
  }
}

TEST(ConnLimits, AcceptBackoffDoublesFromFiveMillisecondsUpToASecond) {
  const milliseconds expected[] = {5ms,   10ms,  20ms,  40ms,   80ms,
                                   160ms, 320ms, 640ms, 1000ms, 1000ms};
  milliseconds delay{0};
  for (const auto want : expected) {
    delay = acceptBackoff(delay);
    EXPECT_EQ(delay, want);
  }
  EXPECT_EQ(acceptBackoff(0ms), 5ms);  // after a success, from the start again
}

TEST(ConnLimits, NearTheLimitFromThreeQuartersOfIt) {
  struct Case {
    std::size_t open, max;
    bool near;
  };
  const Case cases[] = {
      {0, 1, false},      {1, 1, true},      {2, 4, false},      {3, 4, true},
      {749, 1000, false}, {750, 1000, true}, {1001, 1000, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nearLimit(c.open, c.max), c.near) << c.open << " of " << c.max;
  }
}

TEST(ConnLimits, IdleBetweenRequestsMakesRoomFirstThenTheLongestWaiting) {
  struct Case {
    ConnTimes::Wait a, b;
    bool aFirst;
  };
  const Case cases[] = {
      {{t0 + 9s, true}, {t0, false}, true},  // idle before busy, however long the busy one waited
      {{t0, false}, {t0 + 9s, true}, false},
      {{t0, true}, {t0 + 1s, true}, true},  // both idle: the longer idle
      {{t0 + 1s, true}, {t0, true}, false},
      {{t0, false}, {t0 + 1s, false}, true},  // both within a request: the longer waiting
      {{t0, true}, {t0, true}, false},        // a tie keeps the one found first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makesRoomBefore(c.a, c.b), c.aFirst)
        << "a " << (c.a.since - t0).count() << (c.a.between ? " idle" : " busy") << ", b "
        << (c.b.since - t0).count() << (c.b.between ? " idle" : " busy");
  }
}

TEST(ConnLimits, DrainedNearTheLimitOnlyWhenIdleLongEnough) {
  struct Case {
    bool between;
    Clock::duration waited;
    bool drained;
  };
  const Case cases[] = {
      {true, kPressedIdle, true},
      {true, kPressedIdle - 1ms, false},
      {true, 1h, true},
      {false, 1h, false},  // within a request the deadline alone applies
  };
  for (const auto& c : cases) {
    const ConnTimes::Wait w{t0, c.between};
    EXPECT_EQ(drainable(w, t0 + c.waited), c.drained)
        << (c.between ? "idle " : "busy ")
        << std::chrono::duration_cast<milliseconds>(c.waited).count() << " ms";
  }
}

TEST(ConnTimes, EachStepSetsTheDeadlineAndTheWaiting) {
  ConnTimes times;
  EXPECT_EQ(times.deadline(), Clock::time_point::max());
  ASSERT_TRUE(times.waiting().has_value());  // from the start: a new connection waits on its client
  EXPECT_FALSE(times.waiting()->between);

  times.expireAfter(30s, t0);
  times.startWaiting(true, t0);
  EXPECT_EQ(times.deadline(), t0 + 30s);
  ASSERT_TRUE(times.waiting().has_value());
  EXPECT_EQ(times.waiting()->since, t0);
  EXPECT_TRUE(times.waiting()->between);
  EXPECT_TRUE(times.betweenRequests());

  times.expireAfter(10s, t0 + 1s);
  times.startWaiting(false, t0 + 1s);
  EXPECT_EQ(times.deadline(), t0 + 11s);
  EXPECT_EQ(times.waiting()->since, t0 + 1s);
  EXPECT_FALSE(times.betweenRequests());

  // While the handler runs: no deadline, and the server does not wait on the client.
  times.clearDeadline();
  EXPECT_EQ(times.deadline(), Clock::time_point::max());
  EXPECT_FALSE(times.waiting().has_value());
  EXPECT_FALSE(times.claimExpired(Clock::time_point::max() - 1h));
}

TEST(ConnTimes, AnExpiredDeadlineIsClaimedOnceAndOnlyWhenDue) {
  ConnTimes times;
  times.expireAfter(10s, t0);
  EXPECT_FALSE(times.claimExpired(t0 + 9s));
  EXPECT_TRUE(times.claimExpired(t0 + 10s));
  EXPECT_FALSE(times.claimExpired(t0 + 1h));  // claimed: the connection is cut once
  EXPECT_EQ(times.deadline(), Clock::time_point::max());

  times.expireAfter(10s, t0 + 20s);  // a new step, a new deadline
  EXPECT_FALSE(times.claimExpired(t0 + 29s));
  EXPECT_TRUE(times.claimExpired(t0 + 31s));
}

TEST(ConnTimes, OneOfManyRacingSweepsClaimsTheDeadline) {
  ConnTimes times;
  times.expireAfter(1s, t0);
  std::atomic<int> claimed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (times.claimExpired(t0 + 1h)) ++claimed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed, 1);
}

TEST(ReportThrottle, PassesOnceAMinute) {
  struct Step {
    Clock::duration at;  // after the first call
    bool passes;
  };
  const Step steps[] = {
      {0s, true},   {0s, false},   {1s, false},  {59s, false},  {60s, true},
      {61s, false}, {119s, false}, {120s, true}, {10min, true}, {10min + 59s, false},
  };
  ReportThrottle throttle;
  for (const auto& s : steps) {
    EXPECT_EQ(throttle.pass(t0 + s.at), s.passes)
        << std::chrono::duration_cast<milliseconds>(s.at).count() << " ms";
  }
}

TEST(ReportThrottle, OneOfManyRacingCallsPasses) {
  ReportThrottle throttle;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (throttle.pass(t0)) ++passed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, 1);
}

}  // namespace
}  // namespace rw::http
