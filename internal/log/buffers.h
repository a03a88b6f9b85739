// Text buffers lent to whichever thread formats a record and given back afterwards, so that a
// steady stream of records allocates nothing once the buffers have grown. They belong to no
// thread: a thread that ends frees nothing and touches nothing. (A thread_local object with a
// destructor would be simpler, but MinGW-w64's run-time destroys such objects after it has given
// their storage back, and a connection thread ends with every connection.) Any number of threads
// may take and give buffers at once: the pool is a set of atomic slots, without a lock; a buffer
// taken is its taker's alone until given back.
#pragma once

#include <cstddef>
#include <string>

namespace rw::log {

// What a line buffer starts with; most lines are shorter.
inline constexpr std::size_t kLineReserve = 512;

// An empty buffer from the pool, or a new one when every pooled buffer is lent out.
std::string* takeBuffer();
// Gives a buffer back, emptied; one that a burst left large, or one that finds the pool full, is
// freed instead.
void giveBuffer(std::string* buf);

// A buffer for one scope, on the thread of that scope.
class Buffer {
 public:
  Buffer() : buf_(takeBuffer()) {}
  ~Buffer() { giveBuffer(buf_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  std::string& operator*() { return *buf_; }

 private:
  std::string* buf_;
};

}  // namespace rw::log
