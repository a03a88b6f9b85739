// The memory that request bodies of more than kSmallBody bytes take, shared by every connection of
// a server (Limits::body_memory): a pool that hands out bytes and waits for them when they are all
// out, and the lease through which one connection's parser holds its part for the current request.
//
// Threads: one BodyPool is shared by all the connection threads of a server and by the thread that
// closes it; a BodyLease belongs to its connection's thread alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "http/conn_limits.h"
#include "http/request.h"

namespace rw::http {

// A budget of bytes. take blocks until the bytes are there, the deadline passes or the pool is
// closed; give and close wake whoever waits.
//
// Threads: any thread may call any member at the same time; mu_ guards free_ and closed_.
class BodyPool {
 public:
  explicit BodyPool(std::size_t total) : total_(total), free_(total) {}

  // Takes n bytes, waiting until deadline for others to give them back; before it waits it calls
  // waiting once. False, with nothing taken, when the time ran out, the pool is closed or n is
  // more than the whole pool (then at once, without waiting).
  bool take(std::size_t n, Clock::time_point deadline, const std::function<void()>& waiting);
  // Gives back n bytes taken before.
  void give(std::size_t n);
  // From now on take refuses everything, and whoever waits gives up at once.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::size_t total_;
  std::size_t free_;     // under mu_
  bool closed_ = false;  // under mu_
};

// What one connection holds of the pool for its current request: its parser reserves storage
// through it, waiting no longer than the connection's deadline; release, or the end of the lease,
// gives it all back.
//
// Threads: the connection's own thread only. The deadline is read from times as each wait starts.
class BodyLease final : public wire::BodyMemory {
 public:
  // waiting is called each time a reservation has to wait for memory that others hold.
  BodyLease(BodyPool& pool, const ConnTimes& times, std::function<void()> waiting)
      : pool_(pool), times_(times), waiting_(std::move(waiting)) {}
  ~BodyLease() { release(); }
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;

  // Holds total bytes in all, taking from the pool only what is not held yet; false when the pool
  // would not give them, with what was held kept.
  bool Reserve(std::size_t total) override;
  // Gives everything held back to the pool.
  void release();

 private:
  BodyPool& pool_;
  const ConnTimes& times_;
  std::function<void()> waiting_;
  std::size_t held_ = 0;
};

}  // namespace rw::http
