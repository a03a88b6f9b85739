// Watching the place of the machine router's endpoint, so that a connector without a router
// sleeps until one may have come instead of looking again and again. Linux: inotify on the
// endpoint's folder, or on its nearest existing ancestor while the folder is missing. Windows:
// nothing tells when a named pipe is made, so the wait looks for the pipe every 10 seconds.
//
// Threads: a watch belongs to one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "errors/error.h"

namespace rw::platform {

class RouterWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Impl;

  // Starts watching endpoint (platform::RouterEndpoint()): whatever appears there from now on,
  // or on the way to it, ends the next Wait. Start it before looking at the endpoint, so that
  // nothing comes unseen between the look and the wait.
  static Result<RouterWatch> Start(const std::string& endpoint);
  RouterWatch(RouterWatch&&) noexcept;
  RouterWatch& operator=(RouterWatch&&) noexcept;
  ~RouterWatch();

  // Blocks until something may have appeared at the endpoint since Start or the last Wait (true;
  // a folder on the way to it counts, and so does a change of its folder's owner or mode), or
  // until deadline (false). Linux also counts the folder watched going away, after which every
  // Wait returns true at once: start another watch.
  bool Wait(Clock::time_point deadline);

 private:
  explicit RouterWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rw::platform
