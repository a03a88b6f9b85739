// Stop notifications on POSIX systems: SIGINT and SIGTERM are blocked in every thread and taken
// synchronously by the main thread with sigwait.
#include <signal.h>
#include <unistd.h>

#include "platform/signals.h"

namespace rw::platform {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  // A peer that goes away, or a closed standard error, must end a write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void KeepRunningAtLogOff() {}

void RequestStop() {
  ::kill(::getpid(), SIGTERM);
}

void WaitForStop() {
  sigset_t set = stopSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
}

}  // namespace rw::platform
