// The server of http.h, plain synchronous code: one thread accepts, and each connection gets a
// thread of its own that reads a request, hands it to the handler, writes the reply and starts over
// while the connection is kept alive. This file has the public members, making a server and binding
// its listening socket; the server's shared state is in server_impl.h, accepting in accept.cpp,
// making room and the sweep in room.cpp, a connection's own thread in session.cpp, the addresses
// in resolve.cpp. The limits it applies are in conn_limits.h, the memory for bodies in
// body_pool.h.
#include "http/http.h"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "http/resolve.h"
#include "http/server_impl.h"
#include "http/wire.h"
#include "platform/listen_wait.h"
#include "platform/peer.h"

namespace rw::http {
namespace {

// Set by the build: 1 where SO_REUSEADDR only lets a restarted server bind over connections left in
// TIME_WAIT, 0 where it would let a second socket take a port that is already listening (Windows).
constexpr bool kReuseAddress = RINGWARD_HTTP_REUSE_ADDRESS;

}  // namespace

void tell(const ReportFn& report, const std::string& message) noexcept {
  if (!report) return;
  try {
    report(message);
  } catch (...) {
    // Whoever receives reports must not be able to take a connection down with it.
  }
}

void cut(Conn& c) {
  c.cut_off = true;
  if (!c.socket.is_open()) return;
  error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_both, ec);
  c.socket.cancel(ec);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_) return;
  Close();
  std::unique_lock lock(impl_->mu);
  impl_->ended.wait(lock, [&] { return !impl_->serving && impl_->conns.empty(); });
}

std::unique_ptr<Server::Impl> Server::Impl::create(Handler handler, Limits limits,
                                                   AcceptFilter filter) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->filter = std::move(filter);
  impl->limits = limits;
  impl->bodies = std::make_unique<BodyPool>(limits.body_memory);
  // Deadlines are met to within an eighth of the shortest time-out, and a second at most.
  impl->sweep_interval = sweepInterval(limits);
  // The connections' event loop takes its own descriptors on first use: opening a socket in it now
  // makes them part of what the server holds from the start, not of its first connection.
  {
    tcp::socket first(impl->conn_ioc);
    error_code ec;
    first.open(tcp::v4(), ec);
  }
  return impl;
}

Result<std::unique_ptr<Server>> Server::Make(Handler handler, Limits limits, AcceptFilter filter) {
  try {
    auto impl = Impl::create(std::move(handler), limits, std::move(filter));
    impl->max_conns = connectionCap(limits.max_connections);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
  } catch (const std::exception& e) {
    return Fail(std::string("http: ") + e.what());
  }
}

// Opens, binds and listens on address, with the listening socket's waiter made; the acceptor is
// closed again when any step fails.
Result<> Server::Impl::bindTo(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  auto hp = wire::SplitHostPort(address);
  if (!hp) return Fail(prefix + hp.error().message);
  auto ep = endpointFor(*hp, prefix);
  if (!ep) return std::unexpected(ep.error());
  error_code ec;
  const auto failed = [&](std::string what, const error_code& why) -> Result<> {
    closeAcceptor();
    return Fail(prefix + what + why.message(), why);
  };
  if (!acceptor.is_open()) {
    acceptor.open(ep->protocol(), ec);
    if (ec) return Fail(prefix + "socket: " + ec.message(), ec);
  }
  if (kReuseAddress) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return failed("setsockopt: ", ec);
  }
  // No other socket may share the address, whatever it asks for (Windows).
  if (auto alone = platform::ClaimAddressAlone(acceptor.native_handle()); !alone) {
    closeAcceptor();
    return Fail(prefix + alone.error().message, alone.error().code);
  }
  acceptor.bind(*ep, ec);
  if (ec) return failed("bind: ", ec);
  // Once bound (Wine's services hang letting go of the wait of a socket whose bind failed), and
  // before listening, so that whoever sees the server listen sees all that it holds while idle.
  auto wait = platform::ListenWait::Make(acceptor.native_handle());
  if (!wait) {
    closeAcceptor();
    return Fail(prefix + wait.error().message, wait.error().code);
  }
  listen_wait = std::move(*wait);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen: ", ec);
  // Accepting never waits: a connection that is gone before it is taken leaves none to take.
  acceptor.non_blocking(true, ec);
  if (ec) return failed("ioctl: ", ec);
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return failed("getsockname: ", ec);
  port = local.port();
  bound = formatRemote(local);
  return {};
}

// Every interface is IPv6 with IPv4 mapped in where the system has IPv6 (the acceptor is left
// open for it then), else IPv4 alone; a host is bound at its first address (resolveHost).
Result<tcp::endpoint> Server::Impl::endpointFor(const wire::HostPort& hp,
                                                const std::string& prefix) {
  if (!hp.host.empty()) {
    auto addr = resolveHost(hp.host);
    if (!addr) return Fail(prefix + addr.error().message, addr.error().code);
    return tcp::endpoint(addr->front(), hp.port);
  }
  error_code ec;
  const tcp::endpoint v6(tcp::v6(), hp.port);
  acceptor.open(v6.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) return v6;
  acceptor.close(ec);
  return tcp::endpoint(tcp::v4(), hp.port);
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Handler handler,
                                               Limits limits, AcceptFilter filter) {
  try {
    auto impl = Impl::create(std::move(handler), limits, std::move(filter));
    if (auto bound = impl->bindTo(address); !bound) return std::unexpected(bound.error());
    // Counted once the listening socket is open, so that it is part of the reserve.
    impl->max_conns = connectionCap(limits.max_connections);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
  } catch (const std::exception& e) {
    return Fail("listen tcp " + std::string(address) + ": " + e.what());
  }
}

Result<std::unique_ptr<Server>> Server::FromListener(NativeSocket listener, Handler handler,
                                                     Limits limits, AcceptFilter filter) {
  const auto socket = static_cast<platform::SocketHandle>(listener);
  auto local = platform::LocalOf(socket);
  if (!local) {
    platform::CloseSocket(socket);
    return Fail("listen on a passed socket: " + local.error().message, local.error().code);
  }
  const std::string prefix = "listen tcp " + local->address + ": ";
  bool owned = false;  // by the acceptor, which closes it
  try {
    auto impl = Impl::create(std::move(handler), limits, std::move(filter));
    auto& acceptor = impl->acceptor;
    error_code ec;
    acceptor.assign(local->v6 ? tcp::v6() : tcp::v4(),
                    static_cast<tcp::acceptor::native_handle_type>(socket), ec);
    if (ec) {
      platform::CloseSocket(socket);
      return Fail(prefix + "assign: " + ec.message(), ec);
    }
    owned = true;
    auto wait = platform::ListenWait::Make(acceptor.native_handle());
    if (!wait) return Fail(prefix + wait.error().message, wait.error().code);
    impl->listen_wait = std::move(*wait);
    acceptor.non_blocking(true, ec);
    if (ec) return Fail(prefix + "ioctl: " + ec.message(), ec);
    const auto bound = acceptor.local_endpoint(ec);
    if (ec) return Fail(prefix + "getsockname: " + ec.message(), ec);
    impl->port = bound.port();
    impl->bound = formatRemote(bound);
    impl->max_conns = connectionCap(limits.max_connections);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
  } catch (const std::exception& e) {
    if (!owned) platform::CloseSocket(socket);
    return Fail(prefix + e.what());
  }
}

std::uint16_t Server::Port() const {
  return impl_->port;
}

std::size_t Server::MaxConnections() const {
  return impl_->max_conns;
}

std::size_t Server::IdleConnections() const {
  std::lock_guard lock(impl_->mu);
  return std::ranges::count_if(impl_->conns,
                               [](const Conn* c) { return c->times.betweenRequests(); });
}

Result<> Server::Serve(std::function<void(std::string_view)> report) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return {};
    if (s.serving) return Fail("http: serve tcp " + s.bound + ": already serving");
    s.report = std::make_shared<const ReportFn>(std::move(report));
    s.serving = true;
  }
  s.stopping = false;
  s.serve_error.reset();
  s.accept_ioc.restart();
  if (!s.backoff) s.backoff.emplace(s.accept_ioc);
  if (!s.sweep_timer) s.sweep_timer.emplace(s.accept_ioc);
  s.work.emplace(s.accept_ioc.get_executor());
  if (s.acceptor.is_open()) {
    {
      std::lock_guard lock(s.waiter_mu);
      s.waiter_stop = false;
    }
    s.startWaiter();
  }
  try {
    s.accept_ioc.run();
  } catch (const std::exception& e) {
    s.serve_error = rw::Error("accept tcp " + s.bound + ": " + e.what());
  }

  s.closeListener();  // the waiter ends with Serve, also when the loop stopped on an exception
  Result<> result;
  std::lock_guard lock(s.mu);
  s.serving = false;
  if (s.serve_error && !s.closed) {
    result = std::unexpected(*s.serve_error);
  }
  s.ended.notify_all();
  return result;
}

// The acceptor is the accepting thread's while Serve runs: fn is run there then, and waited for;
// before Serve, here, under mu.
std::optional<Result<>> Server::Impl::onAcceptingThread(const std::function<Result<>()>& fn) {
  std::unique_lock lock(mu);
  if (closed) return std::nullopt;
  if (!serving) return fn();
  auto done = std::make_shared<std::promise<std::optional<Result<>>>>();
  auto outcome = done->get_future();
  asio::post(accept_ioc, [this, done, fn] {
    done->set_value(stopping ? std::nullopt : std::optional<Result<>>(fn()));
  });
  lock.unlock();
  try {
    return outcome.get();
  } catch (const std::future_error&) {  // the server ended before the accepting thread got to it
    return std::nullopt;
  }
}

void Server::StopListening() {
  Impl& s = *impl_;
  // Waited for, so that the address is free for another process once this returns; a server that
  // has ended has closed its listener already.
  (void)s.onAcceptingThread([&s]() -> Result<> {
    if (s.backoff) s.backoff->cancel();
    s.closeListener();
    return {};
  });
}

Result<> Server::ListenAgain(std::string_view address) {
  Impl& s = *impl_;
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  auto listened = s.onAcceptingThread([&s, address, &prefix]() -> Result<> {
    if (s.acceptor.is_open()) return {};
    try {
      if (auto bound = s.bindTo(address); !bound) return bound;
    } catch (const std::exception& e) {
      s.closeAcceptor();
      return Fail(prefix + e.what());
    }
    if (s.serving) {  // else Serve starts the waiter
      {
        std::lock_guard lock(s.waiter_mu);
        s.waiter_stop = false;
      }
      s.startWaiter();
    }
    return {};
  });
  return listened ? *listened : Fail(prefix + "server closed");
}

void Server::Adopt(NativeSocket native) {
  Impl& s = *impl_;
  const auto socket = static_cast<platform::SocketHandle>(native);
  {
    std::unique_lock lock(s.mu);
    if (!s.serving) {
      // Served once Serve runs.
      lock.unlock();
      asio::post(s.accept_ioc, [&s, socket] { s.adoptOne(socket); });
      return;
    }
  }
  s.adoptOne(socket);  // on this thread: no hop to the accepting one
}

bool Server::Drain(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.draining = true;
  s.cutIdle();
  if (s.ended.wait_until(lock, deadline, [&] { return s.conns.empty(); })) return true;
  for (Conn* c : s.conns) cut(*c);
  s.ended.wait_for(lock, std::chrono::seconds(1), [&] { return s.conns.empty(); });
  return false;
}

void Server::Resume() {
  impl_->draining = false;
}

void Server::Close() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (!s.closed) {
    s.closed = true;
    if (s.serving) {
      asio::post(s.accept_ioc, [&s] { s.stop(); });
    } else {
      s.closeAcceptor();
    }
  }
  s.bodies->close();
  // Shutting down, unlike closing, is safe while the connection's own thread is blocked on the
  // socket, and wakes it. Winsock does not always wake a blocked read on shutdown; cancelling
  // (CancelIoEx there, nothing to cancel elsewhere, since the connections never read
  // asynchronously) ends it.
  for (Conn* c : s.conns) cut(*c);
}

}  // namespace rw::http
