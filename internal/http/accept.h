// Accepting: a waiter thread watches the listening socket and hands each readiness to Serve's
// thread, which accepts without blocking, starts the connection on a thread of its own, and
// pauses while the limit leaves no room; after a failure that says nothing about the listening
// socket it backs off, after any other it stops. A connection handed over (Adopt) starts the same
// way, but cannot wait. Server::Impl's members for this are defined in accept.cpp.
//
// Threads: Serve's thread, but for the waiter's own loop (runWaiter) and adoptOne, which Adopt's
// caller may run too. The waiter's flags are under Impl::waiter_mu, the connections under Impl::mu.
#pragma once

#include <boost/system/error_code.hpp>

namespace rw::http {

// Accept failures that say nothing about the listening socket itself: out of descriptors or
// memory, or a peer that gave up before it was accepted. Accepting goes on after a pause.
bool isTransient(const boost::system::error_code& ec);

}  // namespace rw::http
