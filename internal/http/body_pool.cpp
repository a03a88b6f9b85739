/*
 * Keeps a count of bytes, not the memory itself: leases draw their growth from one shared budget,
 * and what they return wakes waiting takes.
 */
#include "http/body_pool.h"

namespace rw::http {

bool BodyPool::take(std::size_t n, Clock::time_point deadline,
                    const std::function<void()>& waiting) {
  if (n > total_) return false;
  std::unique_lock lock(mu_);
  if (free_ < n && !closed_) {
    // Unlocked so that give and close can run during the callback; wait_until tests the condition
    // before sleeping, so neither is missed.
    lock.unlock();
    waiting();
    lock.lock();
    cv_.wait_until(lock, deadline, [&] { return free_ >= n || closed_; });
  }
  if (closed_ || free_ < n) return false;
  free_ -= n;
  return true;
}

void BodyPool::give(std::size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(mu_);
    free_ += n;
  }
  // Waiters want different amounts, so waking just one might pick one that still cannot proceed.
  cv_.notify_all();
}

void BodyPool::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool BodyLease::Reserve(std::size_t total) {
  if (total <= held_) return true;
  // Holding 30 with a total of 80 takes 50.
  if (!pool_.take(total - held_, times_.deadline(), waiting_)) return false;
  held_ = total;
  return true;
}

void BodyLease::release() {
  pool_.give(held_);
  held_ = 0;
}

}  // namespace rw::http
