// The memory for request bodies, without sockets: what the pool gives within its budget and what
// it refuses, a take that waits for bytes given back or for the pool to close, and leases that
// take only what they do not hold yet and give everything back when they end.
#include "http/body_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <vector>

namespace rw::http {
namespace {

using namespace std::chrono_literals;

Clock::time_point past() {
  return Clock::now() - 1s;
}
Clock::time_point farOff() {
  return Clock::now() + 1h;
}

// Whether exactly n bytes of the pool are free: n can be taken at once and n + 1 cannot. Whatever
// it takes it gives back.
bool freeIs(BodyPool& pool, std::size_t n) {
  const auto fits = [&](std::size_t k) {
    if (!pool.take(k, past(), [] {})) return false;
    pool.give(k);
    return true;
  };
  return fits(n) && !fits(n + 1);
}

// Waits for result, closing the pool if it takes too long so that a failing test ends.
bool resultOf(std::future<bool>& result, BodyPool& pool) {
  if (result.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the take still waits";
    pool.close();
  }
  return result.get();
}

TEST(BodyPool, TakesWithinItsBudgetAndRefusesTheRest) {
  struct Case {
    std::size_t total;
    std::vector<std::size_t> takes;
    std::vector<bool> taken;
    int waits;  // takes that found too little free and waited
    std::size_t left;
  };
  const Case cases[] = {
      {100, {60, 40}, {true, true}, 0, 0},
      {100, {60, 41, 40}, {true, false, true}, 1, 0},
      {100, {100, 1}, {true, false}, 1, 0},
      {100, {101}, {false}, 0, 100},  // more than the whole pool: refused without waiting
      {100, {0, 100, 0}, {true, true, true}, 0, 0},
      {0, {0, 1}, {true, false}, 0, 0},
  };
  for (const auto& c : cases) {
    BodyPool pool(c.total);
    int waits = 0;
    for (std::size_t i = 0; i < c.takes.size(); ++i) {
      EXPECT_EQ(pool.take(c.takes[i], past(), [&] { ++waits; }), c.taken[i])
          << "pool " << c.total << ", take #" << i << " of " << c.takes[i];
    }
    EXPECT_EQ(waits, c.waits) << "pool " << c.total;
    EXPECT_TRUE(freeIs(pool, c.left)) << "pool " << c.total;
  }
}

TEST(BodyPool, GivenBytesCanBeTakenAgain) {
  BodyPool pool(100);
  ASSERT_TRUE(pool.take(70, past(), [] {}));
  pool.give(30);
  EXPECT_TRUE(freeIs(pool, 60));
  pool.give(0);
  EXPECT_TRUE(freeIs(pool, 60));
  pool.give(40);
  EXPECT_TRUE(freeIs(pool, 100));
}

TEST(BodyPool, WaitingTakeGetsTheBytesOthersGiveBack) {
  BodyPool pool(100);
  ASSERT_TRUE(pool.take(100, past(), [] {}));
  std::promise<void> waiting;
  auto taken = std::async(std::launch::async,
                          [&] { return pool.take(60, farOff(), [&] { waiting.set_value(); }); });
  ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready);
  pool.give(100);
  EXPECT_TRUE(resultOf(taken, pool));
  EXPECT_TRUE(freeIs(pool, 40));
}

TEST(BodyPool, CloseWakesWhoeverWaitsAndRefusesEveryTakeAfter) {
  BodyPool pool(100);
  ASSERT_TRUE(pool.take(100, past(), [] {}));
  std::promise<void> waiting;
  auto taken = std::async(std::launch::async,
                          [&] { return pool.take(1, farOff(), [&] { waiting.set_value(); }); });
  ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready);
  pool.close();
  EXPECT_FALSE(resultOf(taken, pool));

  pool.give(100);
  int waits = 0;
  EXPECT_FALSE(pool.take(1, farOff(), [&] { ++waits; }));
  EXPECT_EQ(waits, 0);  // closed: refused at once, free bytes or not
}

TEST(BodyLease, ReservesOnlyWhatItDoesNotHoldYet) {
  struct Step {
    std::size_t total;
    bool ok;
    std::size_t left;  // free in the pool after the step
  };
  const Step steps[] = {
      {30, true, 70}, {20, true, 70},    // already held
      {80, true, 20}, {101, false, 20},  // refused: what is held is kept
      {100, true, 0}, {0, true, 0},
  };
  BodyPool pool(100);
  ConnTimes times;
  times.expireAfter(0s, past());
  BodyLease lease(pool, times, [] {});
  for (const auto& s : steps) {
    EXPECT_EQ(lease.Reserve(s.total), s.ok) << s.total;
    EXPECT_TRUE(freeIs(pool, s.left)) << s.total;
  }
}

TEST(BodyLease, ReleaseAndTheEndOfTheLeaseGiveEverythingBack) {
  BodyPool pool(100);
  ConnTimes times;
  {
    BodyLease lease(pool, times, [] {});
    ASSERT_TRUE(lease.Reserve(60));
    lease.release();
    EXPECT_TRUE(freeIs(pool, 100));
    lease.release();  // nothing held: nothing given
    EXPECT_TRUE(freeIs(pool, 100));
    ASSERT_TRUE(lease.Reserve(30));  // taken anew, all of it
    EXPECT_TRUE(freeIs(pool, 70));
  }
  EXPECT_TRUE(freeIs(pool, 100));
}

TEST(BodyLease, WaitsForMemoryNoLongerThanTheConnectionsDeadline) {
  BodyPool pool(100);
  ConnTimes holderTimes, times;
  BodyLease holder(pool, holderTimes, [] {});
  ASSERT_TRUE(holder.Reserve(100));

  std::promise<void> waiting;
  int waits = 0;
  BodyLease lease(pool, times, [&] {
    if (++waits == 2) waiting.set_value();
  });
  // Past its deadline, the reservation gives up after the one call that says it waits.
  times.expireAfter(0s, past());
  EXPECT_FALSE(lease.Reserve(10));
  EXPECT_EQ(waits, 1);

  // With time left, it waits until the holder gives its memory back; the deadline is read anew.
  times.expireAfter(1h);
  auto reserved = std::async(std::launch::async, [&] { return lease.Reserve(10); });
  ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready);
  holder.release();
  EXPECT_TRUE(resultOf(reserved, pool));
  EXPECT_TRUE(freeIs(pool, 90));
}

}  // namespace
}  // namespace rw::http
