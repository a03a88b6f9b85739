#include "http/room.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "platform/peer.h"

namespace rw::http {

Conn* longestWaiting(const std::unordered_set<Conn*>& conns, const Conn* newest) {
  Conn* victim = nullptr;
  ConnTimes::Wait victimWait;
  for (Conn* c : conns) {
    if (c->evicted || c == newest) continue;
    const auto w = c->times.waiting();
    if (w && (!victim || makesRoomBefore(*w, victimWait))) {
      victim = c;
      victimWait = *w;
    }
  }
  return victim;
}

std::vector<Conn*> idleLongestFirst(const std::unordered_set<Conn*>& conns, Clock::time_point now) {
  std::vector<std::pair<Clock::time_point, Conn*>> idle;
  for (Conn* c : conns) {
    const auto w = c->times.waiting();
    if (!c->evicted && w && drainable(*w, now)) idle.emplace_back(w->since, c);
  }
  std::sort(idle.begin(), idle.end());
  std::vector<Conn*> out;
  out.reserve(idle.size());
  for (const auto& [since, c] : idle) out.push_back(c);
  return out;
}

// At the limit, one connection that waits on its client makes room for the next: the one idle
// longest between requests, else the one that has kept the server waiting longest. So no client
// that opens connections and holds them, busy or idle, keeps a new one out. False when every
// connection is in a handler.
bool Server::Impl::makeRoom(const Conn* newest) {
  Conn* victim = longestWaiting(conns, newest);
  if (!victim) return false;
  evict(*victim);
  if (evicted_news.pass()) {
    tell(*report, "http: " + std::to_string(max_conns) +
                      " connections open, the most allowed; the one that waited longest on its "
                      "client was closed to make room");
  }
  return true;
}

// Cuts conn to make room for others; it counts as gone from then on. Under mu.
void Server::Impl::evict(Conn& conn) {
  conn.evicted = true;
  ++evicting;
  cut(conn);
}

void Server::Impl::resumeLocked() {
  if (!paused || closed) return;
  paused = false;
  asio::post(accept_ioc, [this] {
    if (!stopping) watchListener();
  });
}

void Server::Impl::resumeWhenIdle() {
  if (!paused.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu);
  if (conns.size() <= max_conns + 1) resumeLocked();
}

// A connection whose next request has come already is served first.
void Server::Impl::cutIdle() {
  for (Conn* c : conns) {
    const auto w = c->times.waiting();
    if (!w || !w->between || c->cut_off || !c->socket.is_open()) continue;
    const auto readable =
        platform::WaitReadable(static_cast<platform::SocketHandle>(c->socket.native_handle()),
                               std::chrono::milliseconds(0));
    if (readable && !*readable) cut(*c);
  }
}

// Cuts every connection past its deadline, as Close cuts them all, and comes back while any is
// open.
void Server::Impl::sweep() {
  sweeping = false;
  if (stopping) return;
  const auto now = Clock::now();
  std::lock_guard lock(mu);
  drainIdle(now);
  for (Conn* c : conns) {
    if (c->times.claimExpired(now)) cut(*c);
  }
  if (!conns.empty()) armSweep();
}

// While the limit is near, connections idle between requests get a much shorter time, as a busy
// server drains idle keep-alive connections: the oldest first, until it is no longer near.
void Server::Impl::drainIdle(Clock::time_point now) {
  const auto pressed = [&] { return nearLimit(conns.size() - evicting, max_conns); };
  if (!pressed()) return;
  for (Conn* c : idleLongestFirst(conns, now)) {
    if (!pressed()) break;
    evict(*c);
  }
}

void Server::Impl::armSweep() {
  sweeping = true;
  sweep_timer->expires_after(sweep_interval);
  sweep_timer->async_wait([this](const error_code& ec) {
    if (!ec) sweep();
  });
}

}  // namespace rw::http
