// Stop notifications of the operating system. The main thread blocks the signals and waits;
// any thread may request the stop that ends the wait.
#pragma once

namespace rw::platform {

// Registers for interrupt (SIGINT, Ctrl+C, Ctrl+Break) and termination (SIGTERM, console close,
// log-off, shut-down) and blocks until the first one arrives; the registration is dropped before it
// returns. Call once, from the main thread, after BlockStopSignals: other threads may run
// meanwhile.
void WaitForStop();

// For a program that outlives the users' sessions (the machine's router): a user's log-off, which
// Windows announces to every service, is no stop notification. Call before WaitForStop.
void KeepRunningAtLogOff();

// Wakes WaitForStop as a stop notification of the system does; from any thread.
void RequestStop();

// Blocks SIGINT and SIGTERM in the calling thread so that threads started from it inherit the mask
// and the notification reaches WaitForStop. A no-op where not needed.
void BlockStopSignals();

}  // namespace rw::platform
