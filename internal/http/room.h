// Making room: which connection gives way to a newcomer at the connection limit, the sweep that
// cuts connections past their deadline and, near the limit, drains those idle between requests
// early, and accepting again once there is room. The rules (who goes first, how near is near) are
// conn_limits.h's; here they meet the server's connections. Server::Impl's members for this are
// defined in room.cpp.
//
// Threads: the sweep runs on Serve's thread; makeRoom on whichever thread starts a connection
// (Serve's, or Adopt's caller); resumeWhenIdle on a connection's thread as it goes idle; cutIdle
// on Drain's caller. All of them, and the choices below, look at the connections under Impl::mu.
#pragma once

#include <unordered_set>
#include <vector>

#include "http/conn_limits.h"
#include "http/server_impl.h"

namespace rw::http {

// The connection that makes room for newest (Impl::makeRoom), of those waiting on their client
// and not yet cut to make room; nullptr when every other connection is in a handler.
Conn* longestWaiting(const std::unordered_set<Conn*>& conns, const Conn* newest);

// The connections that may be drained at now (drainable), not yet cut to make room, the one idle
// longest first.
std::vector<Conn*> idleLongestFirst(const std::unordered_set<Conn*>& conns, Clock::time_point now);

}  // namespace rw::http
