// What keeps clients from holding the server's connections for good: the connection cap that the
// descriptor limit leaves room for, each connection's deadline and how long it has kept the server
// waiting, which connection makes room at the limit and which are drained near it, how often the
// sweep looks, how long accepting pauses after a failure, and the throttle that keeps the news of
// all this to a line a minute. The server in http.cpp applies them; nothing here touches a socket.
//
// Threads: the free functions work on values alone and any thread may call them. ConnTimes and
// ReportThrottle are shared between threads as their comments say; neither takes a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>

#include "http/http.h"
#include "platform/descriptors.h"

namespace rw::http {

using Clock = std::chrono::steady_clock;

// While three quarters of the connection limit is in use, how long a connection may wait between
// requests before the sweep drains it.
inline constexpr std::chrono::seconds kPressedIdle{5};

// When a connection must have got further, and since when the server has been waiting on its
// client (for a request, its head or body, or to take a reply).
//
// Threads: only the connection's own thread sets them (expireAfter, clearDeadline, startWaiting).
// The sweep on the accepting thread reads the deadline and takes it back once it has passed
// (claimExpired); the accepting thread reads waiting() when it must make room, and any thread
// may ask betweenRequests(). Each field is an atomic of its own: readers may see the deadline of
// one step beside the waiting of the next, which the rules below allow for.
class ConnTimes {
 public:
  struct Wait {
    Clock::time_point since;  // when the server started waiting on the client
    bool between = false;     // between two requests, rather than within one
  };

  // The connection is cut unless it has got further within after of now.
  void expireAfter(Clock::duration after, Clock::time_point now = Clock::now()) {
    deadline_ = (now + after).time_since_epoch().count();
  }
  // No deadline while the handler runs, however long it takes, and no waiting on the client.
  void clearDeadline() {
    deadline_ = kNever;
    since_ = kNever;
  }
  // The server waits on the client from now on: between requests, or for the rest of one.
  void startWaiting(bool betweenRequests, Clock::time_point now = Clock::now()) {
    between_ = betweenRequests;
    since_ = now.time_since_epoch().count();
  }

  // Clock::time_point::max() when there is none.
  Clock::time_point deadline() const {
    return Clock::time_point(Clock::duration(deadline_.load()));
  }
  // nullopt while a handler runs.
  std::optional<Wait> waiting() const;
  bool betweenRequests() const { return between_.load(); }
  // True when the deadline is at or before now, and then clears it, so that the connection is cut
  // once, and only while it is still where it was when its time ran out: a deadline set anew
  // meanwhile is kept.
  bool claimExpired(Clock::time_point now);

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();

  std::atomic<Clock::rep> deadline_{kNever};
  std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};
  std::atomic<bool> between_{false};
};

// At the limit, whether the connection waiting as a makes room before one waiting as b: one idle
// between requests before one within a request, then the one that has waited longer.
bool makesRoomBefore(const ConnTimes::Wait& a, const ConnTimes::Wait& b);

// Whether open connections (those already cut to make room not counted) are near max, three
// quarters of it or more, so that idle ones are drained early.
bool nearLimit(std::size_t open, std::size_t max);

// Whether, near the limit, a connection waiting as w at now is drained: idle between requests for
// kPressedIdle or more.
bool drainable(const ConnTimes::Wait& w, Clock::time_point now);

// The connection limit once the descriptor limit has had its say: a reserve for the rest of the
// process, a quarter of the limit and at most 64, besides the descriptors already open, and two
// more for the connection one past the limit and the idle one that makes room for it. At least 1;
// wanted itself where usage is unknown (nullopt).
std::size_t connectionCap(std::size_t wanted, std::optional<platform::DescriptorUsage> usage);
// The same with the process's usage now.
std::size_t connectionCap(std::size_t wanted);

// How often the sweep looks for connections past their deadline: an eighth of the shortest
// time-out, between 1 ms and a second.
std::chrono::milliseconds sweepInterval(const Limits& limits);

// The pause after a failed accept, given the one before (0 after a success): 5 ms, doubled each
// time up to a second, so that a process out of descriptors does not spin.
std::chrono::milliseconds acceptBackoff(std::chrono::milliseconds previous);

// Lets a message through at most once a minute, so that a client that keeps the server at its
// limits cannot fill the log with the news.
//
// Threads: any thread may call pass, at the same time; of the calls that race for the same
// minute, one alone gets true.
class ReportThrottle {
 public:
  // True for the first call, then for the first call a minute or more after the last true one.
  bool pass(Clock::time_point now = Clock::now());

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> last_{kNever};
};

}  // namespace rw::http
