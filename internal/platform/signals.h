// Stop notifications of the operating system.
#pragma once

namespace rw::platform {

// Registers for interrupt (SIGINT, Ctrl+C, Ctrl+Break) and termination (SIGTERM, console close,
// log-off, shut-down) and blocks until the first one arrives; the registration is dropped before it
// returns. Call once, from the main thread, after BlockStopSignals: other threads may run
// meanwhile.
void WaitForStop();

// Blocks SIGINT and SIGTERM in the calling thread so that threads started from it inherit the mask
// and the notification reaches WaitForStop. A no-op where not needed.
void BlockStopSignals();

}  // namespace rw::platform
