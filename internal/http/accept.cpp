#include "http/accept.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "http/server_impl.h"

namespace rw::http {

bool isTransient(const error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::connection_aborted || ec == errc::connection_reset ||
         ec == errc::interrupted || ec == errc::resource_unavailable_try_again ||
         ec == errc::operation_would_block || ec == errc::protocol_error || ec == errc::timed_out;
}

// Accepted sockets are taken as the system's own handles, tied to nothing yet, so that the
// filter can still hand them to another process (Windows cannot pass on a socket that a
// completion port already holds).
void Server::Impl::watchListener() {
  {
    std::lock_guard lock(waiter_mu);
    waiter_wanted = true;
  }
  waiter_cv.notify_one();
}

void Server::Impl::runWaiter() {
  for (;;) {
    {
      std::unique_lock lock(waiter_mu);
      waiter_cv.wait(lock, [&] { return waiter_wanted || waiter_stop; });
      if (waiter_stop) return;
      waiter_wanted = false;
    }
    // An error is the accept's to report.
    if (auto ready = listen_wait->Wait(); ready && !*ready) return;  // woken by closeListener
    asio::post(accept_ioc, [this] { onReadable(); });
  }
}

void Server::Impl::startWaiter() {
  try {
    waiter = std::thread(&Impl::runWaiter, this);
  } catch (const std::system_error& e) {
    backoff_delay = acceptBackoff(backoff_delay);
    if (thread_news.pass()) {
      tell(*report, std::string("http: cannot start a thread to wait for connections: ") +
                        e.what() + "; retrying");
    }
    backoff->expires_after(backoff_delay);
    backoff->async_wait([this](const error_code& wait_ec) {
      if (!wait_ec && !stopping) startWaiter();
    });
    return;
  }
  watchListener();
}

void Server::Impl::closeListener() {
  {
    std::lock_guard lock(waiter_mu);
    waiter_stop = true;
  }
  waiter_cv.notify_one();
  if (listen_wait) listen_wait->Wake();
  if (waiter.joinable()) waiter.join();
  closeAcceptor();
  port = 0;
}

void Server::Impl::closeAcceptor() {
  listen_wait.reset();  // Windows: the event is let go of while the socket is still open
  error_code ec;
  acceptor.close(ec);
}

void Server::Impl::onReadable() {
  if (stopping || !acceptor.is_open()) return;
  auto accepted = platform::AcceptConnection(acceptor.native_handle());
  if (!accepted) {
    if (accepted.error().code == std::errc::operation_would_block) return watchListener();
    return onAcceptError(error_code(accepted.error().code));
  }
  backoff_delay = std::chrono::milliseconds{0};
  if (admit(*accepted)) watchListener();
}

void Server::Impl::onAcceptError(const error_code& ec) {
  if (!isTransient(ec)) {
    serve_error = rw::Error("accept tcp " + bound + ": " + ec.message(), ec);
    stop();  // Serve returns now
    return;
  }
  backoff_delay = acceptBackoff(backoff_delay);
  if (accept_news.pass()) {
    tell(*report, "http: accept error: accept tcp " + bound + ": " + ec.message() +
                      "; retrying in " + std::to_string(backoff_delay.count()) +
                      "ms (told once a minute)");
  }
  backoff->expires_after(backoff_delay);
  backoff->async_wait([this](const error_code& wait_ec) {
    if (!wait_ec && !stopping) watchListener();
  });
}

bool Server::Impl::admit(platform::SocketHandle socket) {
  const Conn* started = start(socket);
  std::lock_guard lock(mu);
  // One past the limit, a connection that waits on its client makes room for the newcomer.
  // Accepting then waits until it has gone, so that no more than that one is ever open.
  const bool room = conns.size() - evicting > max_conns && makeRoom(started);
  if (conns.size() > max_conns) {
    paused = true;
    if (!room && full_news.pass()) {
      tell(*report, "http: " + std::to_string(max_conns) +
                        " connections open, the most allowed; more wait to be accepted");
    }
    return false;
  }
  return true;
}

// A connection accepted elsewhere cannot wait in a listen queue: at the limit it takes the place
// of one that waits on its client, or is closed.
void Server::Impl::adoptOne(platform::SocketHandle socket) {
  {
    std::lock_guard lock(mu);
    if (conns.size() - evicting >= max_conns && !makeRoom(nullptr)) {
      platform::CloseSocket(socket);
      if (full_news.pass()) {
        tell(*report, "http: " + std::to_string(max_conns) +
                          " connections open, the most allowed; a connection handed over was "
                          "closed");
      }
      return;
    }
  }
  start(socket);
}

Conn* Server::Impl::start(platform::SocketHandle socket) {
  auto peer = platform::RemoteOf(socket);
  if (!peer) {  // the peer is already gone
    platform::CloseSocket(socket);
    return nullptr;
  }
  Admission admission;
  if (filter) {
    try {
      admission = filter(static_cast<NativeSocket>(socket), peer->address, false);
    } catch (...) {
      admission = Admission::Later();  // asked again on the connection's thread
    }
    if (admission.kind == Admission::Kind::kTaken) {
      platform::CloseSocket(socket);  // the other process's handle keeps the connection open
      return nullptr;
    }
  }
  auto* conn = new Conn(conn_ioc, socket, peer->v6);
  conn->remote = std::move(peer->address);
  conn->admission = std::move(admission);
  conn->times.expireAfter(limits.head_timeout);
  {
    std::lock_guard lock(mu);
    if (closed) {
      delete conn;
      return nullptr;
    }
    conns.insert(conn);
  }
  if (!sweeping.exchange(true)) {
    asio::post(accept_ioc, [this] {
      if (!stopping) armSweep();
    });
  }
  try {
    std::thread(&Impl::runConnection, this, conn, report).detach();
  } catch (const std::exception& e) {
    // That connection alone is lost, closed unread; the next one may find a thread.
    {
      std::lock_guard lock(mu);
      conns.erase(conn);
      delete conn;
      if (conns.empty()) ended.notify_all();
    }
    if (thread_news.pass()) {
      tell(*report, std::string("http: cannot start a connection thread: ") + e.what() +
                        "; its connection was closed (told once a minute)");
    }
    return nullptr;
  }
  return conn;  // only compared, never touched: its thread may already have ended it
}

void Server::Impl::stop() {
  stopping = true;
  closeListener();
  if (backoff) backoff->cancel();
  if (sweep_timer) sweep_timer->cancel();
  work.reset();
}

}  // namespace rw::http
