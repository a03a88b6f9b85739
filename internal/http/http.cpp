// The server of http.h, plain synchronous code: one thread accepts, and each connection gets a
// thread of its own that reads a request, hands it to the handler, writes the reply and starts over
// while the connection is kept alive. From the top: small helpers, a connection's state, the
// server's shared state, accepting, making room and sweeping, serving one connection, then the
// public members. The limits it applies are in conn_limits.h, the memory for bodies in
// body_pool.h.
#include "http/http.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/body_pool.h"
#include "http/conn_limits.h"
#include "http/request.h"
#include "http/wire.h"
#include "platform/listen_wait.h"
#include "platform/peer.h"

namespace rw::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using ReportFn = std::function<void(std::string_view)>;
using wire::EqualASCII;

// Set by the build: 1 where SO_REUSEADDR only lets a restarted server bind over connections left in
// TIME_WAIT, 0 where it would let a second socket take a port that is already listening (Windows).
constexpr bool kReuseAddress = RINGWARD_HTTP_REUSE_ADDRESS;

// Per-connection buffers keep their storage between requests; past this size they are released
// after the request so that one large request does not pin memory for the connection's lifetime.
constexpr std::size_t kKeepCapacity = 64 * 1024;

// What a connection reads at once while it waits for the next request.
constexpr std::size_t kReadSize = 16 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

void tell(const ReportFn& report, const std::string& message) noexcept {
  if (!report) return;
  try {
    report(message);
  } catch (...) {
    // Whoever receives reports must not be able to take a connection down with it.
  }
}

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v6()) {
    out = "[" + addr.to_string() + "]";
  } else {
    out = addr.to_string();
  }
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

// Accept failures that say nothing about the listening socket itself: out of descriptors or
// memory, or a peer that gave up before it was accepted. Accepting goes on after a pause.
bool isTransient(const error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::connection_aborted || ec == errc::connection_reset ||
         ec == errc::interrupted || ec == errc::resource_unavailable_try_again ||
         ec == errc::operation_would_block || ec == errc::protocol_error || ec == errc::timed_out;
}

// The Date header changes once a second; each connection thread keeps its own copy of the text.
class DateCache {
 public:
  std::string_view now() {
    using namespace std::chrono;
    const auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    if (s != second_) {
      second_ = s;
      text_ = wire::FormatDate(s);
    }
    return {text_.data(), text_.size()};
  }

 private:
  std::int64_t second_ = -1;
  wire::DateText text_{};
};

void resetResponse(Response& r) {
  r.status = 200;
  r.headers.clear();
  r.body.clear();
}

// Ends a connection that the server gives up on. Sending FIN first and reading until the peer
// closes keeps the kernel from answering unread request bytes with a reset, which could destroy
// the reply before the client has read it. Close cuts this short like any other read.
void lingeringClose(tcp::socket& sock) {
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16 * 1024> sink;
  while (!ec) sock.read_some(asio::buffer(sink), ec);
}

// One accepted connection, from the accept until its thread ends.
//
// Threads: made on the accepting thread (or the one that hands a connection over) and then its own
// thread's, which alone reads and writes the socket. Other threads reach it only under Impl::mu:
// the accepting thread to cut it or make room with it, Close to cut it; times may be read without
// the lock (see ConnTimes).
struct Conn {
  Conn(asio::io_context& ioc, platform::SocketHandle handle, bool ipv6)
      : socket(ioc), raw(handle), v6(ipv6) {}
  ~Conn() {
    if (!socket.is_open() && raw != kNoSocket) platform::CloseSocket(raw);
  }
  static constexpr platform::SocketHandle kNoSocket = ~platform::SocketHandle{0};

  // The connection's socket, tied to this process's event loop only once the connection is
  // admitted (under Impl::mu): until then it may still go to another process as it came.
  tcp::socket socket;
  platform::SocketHandle raw;
  bool v6;
  bool cut_off = false;  // under Impl::mu: cut was called
  std::string remote;
  ConnTimes times;
  bool evicted = false;  // under Impl::mu: cut to make room for others
  Admission admission;   // what the filter decided on the accepting thread
};

// Cuts a connection from another thread, waking its own thread wherever it blocks on the socket
// (before the socket is tied to the event loop, within a tenth of a second). Under Impl::mu.
void cut(Conn& c) {
  c.cut_off = true;
  if (!c.socket.is_open()) return;
  error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_both, ec);
  c.socket.cancel(ec);
}

// The addresses a host name or literal stands for, the one Listen binds first: the first IPv4
// address of a name, else its first address; then the name's other addresses, each once.
Result<std::vector<asio::ip::address>> resolveHost(const std::string& host) {
  error_code ec;
  if (auto literal = asio::ip::make_address(host, ec); !ec) {
    return std::vector<asio::ip::address>{literal};
  }
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(host, "0", tcp::resolver::numeric_service, ec);
  if (ec) return Fail("lookup " + host + ": " + ec.message(), ec);
  if (results.empty()) return Fail("lookup " + host + ": no such host");
  std::vector<asio::ip::address> all;
  for (const auto& entry : results) {
    const auto addr = entry.endpoint().address();
    if (std::find(all.begin(), all.end(), addr) == all.end()) all.push_back(addr);
  }
  const auto v4 = std::find_if(all.begin(), all.end(), [](const auto& a) { return a.is_v4(); });
  if (v4 != all.end()) std::rotate(all.begin(), v4, v4 + 1);
  return all;
}

}  // namespace

Result<std::vector<std::string>> LocalAddresses(std::string_view listen) {
  auto hp = wire::SplitHostPort(listen);
  if (!hp) return std::unexpected(hp.error());
  std::vector<asio::ip::address> addrs;
  if (hp->host.empty() || hp->host == "0.0.0.0") {
    addrs.push_back(asio::ip::address_v4::loopback());
  } else if (hp->host == "::") {
    addrs.push_back(asio::ip::address_v6::loopback());
  } else {
    try {
      auto resolved = resolveHost(hp->host);
      if (!resolved) return std::unexpected(resolved.error());
      addrs = std::move(*resolved);
    } catch (const std::exception& e) {
      return Fail("lookup " + hp->host + ": " + e.what());
    }
    // Browsers take "localhost" to both loopback addresses, whatever the hosts file says.
    if (wire::EqualASCII(hp->host, "localhost")) {
      for (asio::ip::address a : {asio::ip::address(asio::ip::address_v4::loopback()),
                                  asio::ip::address(asio::ip::address_v6::loopback())}) {
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(formatRemote(tcp::endpoint(a, hp->port)));
  return out;
}

Result<std::string> LocalAddress(std::string_view listen) {
  auto all = LocalAddresses(listen);
  if (!all) return std::unexpected(all.error());
  return all->front();
}

// --- Server -------------------------------------------------------------------------------------

// The server's shared state.
//
// Threads: Serve's thread runs accept_ioc: it accepts, makes room, sweeps and stops, and alone
// touches the fields marked so. The waiter thread watches the listening socket (waiter_mu guards
// its flags). Each connection runs on a thread of its own (runConnection). Close, StopListening
// and Adopt may come from any thread. mu guards conns, each Conn's cut_off and evicted, evicting,
// closed, serving and report; paused is written under mu and read without it.
struct Server::Impl {
  class Session;

  // Connection sockets live in conn_ioc, which is never run: they only do blocking I/O, and an
  // io_context that nobody runs keeps their readiness events away from the accepting thread.
  // Both contexts are declared first so that they outlive every socket below.
  asio::io_context conn_ioc;
  asio::io_context accept_ioc{1};
  tcp::acceptor acceptor{accept_ioc};
  // Made as serving starts: a server that never serves (a bind that failed) has no timer, so that
  // destroying it has no timer thread to end (which Wine's services may wait for without end).
  std::optional<asio::steady_timer> backoff;
  std::optional<asio::steady_timer> sweep_timer;
  std::string bound;  // the address actually bound, "127.0.0.1:8787", for messages
  std::atomic<std::uint16_t> port{0};
  Handler handler;
  AcceptFilter filter;
  Limits limits;
  std::size_t max_conns = 1;
  std::chrono::milliseconds sweep_interval{1000};  // between sweeps for connections past deadline
  std::size_t evicting = 0;  // connections cut to make room, not yet ended (under mu)
  std::unique_ptr<BodyPool> bodies;
  ReportThrottle full_news, memory_news, evicted_news, accept_news, thread_news;

  // Touched only on the thread in Serve.
  bool stopping = false;
  std::chrono::milliseconds backoff_delay{0};
  std::optional<rw::Error> serve_error;
  // Keeps Serve running while nothing listens, for the connections handed over.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // Waits for connections on the listening socket, for as long as none comes, and hands each
  // readiness to Serve's thread, which accepts. (Asio's own wait on a listening socket is a
  // zero-byte read under Windows, which a listening socket refuses; its accept would tie the new
  // socket to a completion port.) closeListener wakes it through listen_wait; the listening socket
  // is closed only once this thread has ended, and listen_wait just before.
  std::unique_ptr<platform::ListenWait> listen_wait;  // while the listening socket is open
  std::thread waiter;
  std::mutex waiter_mu;
  std::condition_variable waiter_cv;
  bool waiter_wanted = false;  // under waiter_mu
  bool waiter_stop = false;    // under waiter_mu

  std::mutex mu;
  std::condition_variable ended;  // Serve returned, or the last connection thread ended
  bool closed = false;
  bool serving = false;
  std::shared_ptr<const ReportFn> report;  // set under mu as serving starts
  // Each connection ends after its current request: the program is about to end or restart.
  std::atomic<bool> draining{false};
  // Not accepting: more than max_conns connections are open and none could make room. Written
  // under mu; read without it by connection threads, which resume accepting once they can.
  std::atomic<bool> paused{false};
  std::unordered_set<Conn*> conns;
  // A sweep is due: set by whichever thread starts a connection, cleared by the sweep itself.
  std::atomic<bool> sweeping{false};

  static std::unique_ptr<Impl> create(Handler handler, Limits limits, AcceptFilter filter);

  // Accepting, on Serve's thread unless said otherwise.
  // Asks the waiter to watch the listening socket for the next connection.
  void watchListener();
  // The waiter thread's own loop.
  void runWaiter();
  // Starts the waiter, again after a pause while the system has no thread to give.
  void startWaiter();
  // Ends the waiter and closes the listening socket.
  void closeListener();
  // Opens and binds the listening socket on address (Listen, ListenAgain).
  Result<> bindTo(std::string_view address);
  // Runs fn where the acceptor may be touched, and waits for it; nothing when the server has
  // ended (or ends first).
  std::optional<Result<>> onAcceptingThread(const std::function<Result<>()>& fn);
  // Closes the listening socket, once no waiter uses it.
  void closeAcceptor();
  // Accepts the connection the waiter saw.
  void onReadable();
  void onAcceptError(const error_code& ec);
  // Starts serving an accepted socket; false when accepting must pause for room.
  bool admit(platform::SocketHandle socket);
  // Starts serving a connection handed over; on Serve's thread or the one that calls Adopt.
  void adoptOne(platform::SocketHandle socket);
  // No more accepting or sweeping; Serve returns once the connections have no more use for it.
  void stop();

  // Room at the limit; all but resumeWhenIdle under mu.
  bool makeRoom(const Conn* newest);
  void evict(Conn& conn);
  // Accepts again after a pause.
  void resumeLocked();
  // The same, from a connection's thread as it goes idle and so can make room; takes mu.
  void resumeWhenIdle();

  // Deadlines, on Serve's thread.
  void sweep();
  void drainIdle(Clock::time_point now);  // under mu
  void armSweep();

  // Connections. start runs where the connection was accepted or handed over; the rest on the
  // connection's own thread.
  Conn* start(platform::SocketHandle socket);
  void runConnection(Conn* raw, std::shared_ptr<const ReportFn> rep);
  // The filter's decision, taken once the client has spoken where it was left for then, and the
  // socket tied to the event loop when the connection is this server's to serve; nullopt when
  // the connection ended first.
  std::optional<Admission> decide(Conn& conn);
  void serveConnection(Conn& conn, const ReportFn& rep);
};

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

void Server::Impl::stop() {
  stopping = true;
  closeListener();
  if (backoff) backoff->cancel();
  if (sweep_timer) sweep_timer->cancel();
  work.reset();
}

// At the limit, one connection that waits on its client makes room for the next: the one idle
// longest between requests, else the one that has kept the server waiting longest. So no client
// that opens connections and holds them, busy or idle, keeps a new one out. False when every
// connection is in a handler.
bool Server::Impl::makeRoom(const Conn* newest) {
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
  std::vector<std::pair<Clock::time_point, Conn*>> idle;
  for (Conn* c : conns) {
    const auto w = c->times.waiting();
    if (!c->evicted && w && drainable(*w, now)) idle.emplace_back(w->since, c);
  }
  std::sort(idle.begin(), idle.end());
  for (auto& [since, c] : idle) {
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

void Server::Impl::runConnection(Conn* raw, std::shared_ptr<const ReportFn> rep) {
  try {
    serveConnection(*raw, *rep);
  } catch (const std::exception& e) {
    tell(*rep, "http: connection " + raw->remote + ": " + e.what());
  } catch (...) {
    tell(*rep, "http: connection " + raw->remote + ": unknown exception");
  }
  // Under the lock, so that Close never reaches a socket being destroyed, and the destructor,
  // once it sees the set empty, knows this thread no longer touches the server.
  std::lock_guard lock(mu);
  conns.erase(raw);
  if (raw->evicted) --evicting;
  delete raw;
  resumeLocked();
  if (conns.empty()) ended.notify_all();
}

std::optional<Admission> Server::Impl::decide(Conn& conn) {
  Admission admission = std::move(conn.admission);
  if (filter && admission.kind == Admission::Kind::kLater) {
    // Some systems name the process of a connection's client only once it has sent something.
    // Nothing is read: whoever serves the connection reads it whole.
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (conn.cut_off) return std::nullopt;
      }
      auto readable = platform::WaitReadable(conn.raw, std::chrono::milliseconds(100));
      if (!readable) return std::nullopt;
      if (*readable) break;
    }
    try {
      admission = filter(static_cast<NativeSocket>(conn.raw), conn.remote, true);
    } catch (...) {
      admission = Admission::Serve();
    }
  }
  if (admission.kind == Admission::Kind::kTaken) {
    // The other process's handle keeps the connection open.
    platform::CloseSocket(std::exchange(conn.raw, Conn::kNoSocket));
    return admission;
  }
  std::lock_guard lock(mu);
  if (conn.cut_off) return std::nullopt;
  error_code ec;
  conn.socket.assign(conn.v6 ? tcp::v6() : tcp::v4(),
                     static_cast<tcp::socket::native_handle_type>(conn.raw), ec);
  if (ec) return std::nullopt;
  conn.socket.set_option(tcp::no_delay(true), ec);
  return admission;
}

// One connection's requests, served in turn on its own thread: read the head, check it, read the
// body, handle, write the reply, then keep the connection alive for the next request or close it.
// The buffers and the Request and Response are reused from one request to the next.
//
// Threads: the connection's own thread only; it reaches the server through resumeWhenIdle and the
// members that never change while connections are served (handler, limits, bodies).
class Server::Impl::Session {
 public:
  Session(Impl& server, Conn& conn, const ReportFn& report);

  // Serves requests until the connection is to end.
  void serveRequests();
  // Sends the plain-text error reply status/message, then closes.
  void refuse(int status, std::string_view message);

 private:
  // Each step gives false when the connection is to end.
  bool serveRequest();
  bool awaitNextRequest();
  bool readHead(wire::RequestParser& parser);
  // The status that refuses the head just read, or 0 when it may be served.
  int checkHead(int version);
  bool expectsContinue(int version) const;
  bool readBody(wire::RequestParser& parser, bool expectContinue);
  void handle();
  void replaceWith500();
  bool reply(wire::ReplyShape shape);
  // The refusal with the status's own text.
  void reject(int status) { refuse(status, wire::StatusText(status)); }
  void releaseLargeBuffers();

  Impl& server_;
  Conn& conn_;
  const ReportFn& report_;
  tcp::socket& sock_;
  beast::flat_buffer in_;
  Request req_;
  Response resp_;
  std::string head_;
  DateCache date_;
  BodyLease lease_;
};

Server::Impl::Session::Session(Impl& server, Conn& conn, const ReportFn& report)
    : server_(server),
      conn_(conn),
      report_(report),
      sock_(conn.socket),
      lease_(*server.bodies, conn.times, [this] {
        if (server_.memory_news.pass()) {
          tell(report_, "http: the request body from " + conn_.remote +
                            " waits for memory that other requests hold");
        }
      }) {
  req_.remote = conn.remote;
  error_code ec;
  const auto local = sock_.local_endpoint(ec);
  if (!ec) req_.local = formatRemote(local);
  head_.reserve(512);
}

void Server::Impl::Session::serveRequests() {
  if (!serveRequest()) return;
  while (awaitNextRequest() && serveRequest()) {
  }
}

bool Server::Impl::Session::serveRequest() {
  wire::RequestParser parser(req_, &lease_);
  if (!readHead(parser)) return false;
  const int version = parser.version();
  if (const int status = checkHead(version)) {
    reject(status);
    return false;
  }
  const bool keepAlive = parser.keep_alive();
  if (!readBody(parser, expectsContinue(version))) return false;
  handle();
  const bool close = !keepAlive || req_.body_too_large || server_.draining;
  if (!reply({.head = req_.method == "HEAD", .version = version, .close = close})) return false;
  releaseLargeBuffers();
  return true;
}

// Between requests: idle until the next one starts, then the same time for its head as the first
// request had.
bool Server::Impl::Session::awaitNextRequest() {
  if (server_.draining) return false;
  if (in_.size() == 0) {
    conn_.times.expireAfter(server_.limits.idle_timeout);
    conn_.times.startWaiting(true);
    server_.resumeWhenIdle();
    error_code ec;
    const std::size_t n = sock_.read_some(in_.prepare(kReadSize), ec);
    if (ec) return false;
    in_.commit(n);
  }
  conn_.times.expireAfter(server_.limits.head_timeout);
  conn_.times.startWaiting(false);
  return true;
}

// A head the parser cannot take is answered with the refusal for its fault, if anyone is there.
bool Server::Impl::Session::readHead(wire::RequestParser& parser) {
  error_code ec;
  bhttp::read_header(sock_, in_, parser, ec);
  if (!ec) return true;
  const std::string_view unparsed(static_cast<const char*>(in_.data().data()), in_.size());
  if (const int status = wire::RefusalFor(ec, unparsed)) reject(status);
  return false;
}

int Server::Impl::Session::checkHead(int version) {
  if (const int status = wire::CheckHead(req_, version)) return status;
  if (!wire::ParseTarget(req_.target, req_.path, req_.query)) return 400;
  if (expectsContinue(version) && !EqualASCII(req_.Header("Expect"), "100-continue")) return 417;
  return 0;
}

bool Server::Impl::Session::expectsContinue(int version) const {
  return version >= 11 && req_.HasHeader("Expect");
}

bool Server::Impl::Session::readBody(wire::RequestParser& parser, bool expectContinue) {
  if (parser.is_done()) return true;
  const auto length = parser.content_length();
  if (expectContinue && length && *length > kMaxBody) {
    // The client holds the body back until it hears from us: answer at once instead of inviting
    // it, and close, since the body may follow regardless.
    req_.body_too_large = true;
    return true;
  }
  conn_.times.expireAfter(server_.limits.body_timeout);
  error_code ec;
  if (expectContinue) {
    asio::write(sock_, asio::buffer(kContinue.data(), kContinue.size()), ec);
    if (ec) return false;
  }
  bhttp::read(sock_, in_, parser, ec);
  if (!ec) return true;
  if (const int status = wire::RefusalFor(ec, {})) reject(status);
  return false;
}

// Runs the handler with no deadline, however long it takes; a handler that throws or sets a
// status that cannot be sent gets a 500 in its place.
void Server::Impl::Session::handle() {
  conn_.times.clearDeadline();
  resetResponse(resp_);
  try {
    server_.handler(req_, resp_);
  } catch (const std::exception& e) {
    tell(report_, "http: handler failed serving " + req_.remote + ": " + e.what());
    replaceWith500();
  } catch (...) {
    tell(report_, "http: handler failed serving " + req_.remote + ": unknown exception");
    replaceWith500();
  }
  if (resp_.status < 200 || resp_.status > 999) {
    tell(report_,
         "http: invalid status code " + std::to_string(resp_.status) + " serving " + req_.remote);
    replaceWith500();
  }
}

void Server::Impl::Session::replaceWith500() {
  resetResponse(resp_);
  Error(resp_, 500, wire::StatusText(500));
}

void Server::Impl::Session::refuse(int status, std::string_view message) {
  resetResponse(resp_);
  Error(resp_, status, message);
  reply(wire::ReplyShape{.close = true});
}

// Sends resp_, waiting on the client to take it; a reply that closes the connection ends it here.
bool Server::Impl::Session::reply(wire::ReplyShape shape) {
  const bool withBody = wire::WriteHead(head_, resp_, shape, date_.now());
  error_code ec;
  conn_.times.expireAfter(server_.limits.idle_timeout);
  conn_.times.startWaiting(false);
  if (withBody && !resp_.body.empty()) {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head_), asio::buffer(resp_.body)};
    asio::write(sock_, parts, ec);
  } else {
    asio::write(sock_, asio::buffer(head_), ec);
  }
  if (ec) return false;
  if (shape.close) {
    conn_.times.expireAfter(server_.limits.head_timeout);
    lingeringClose(sock_);
    return false;
  }
  return true;
}

void Server::Impl::Session::releaseLargeBuffers() {
  if (req_.body.capacity() > kKeepCapacity) std::string().swap(req_.body);
  lease_.release();
  if (resp_.body.capacity() > kKeepCapacity) std::string().swap(resp_.body);
  if (head_.capacity() > kKeepCapacity) std::string().swap(head_);
  if (in_.capacity() > kKeepCapacity && in_.size() < kKeepCapacity) in_.shrink_to_fit();
}

void Server::Impl::serveConnection(Conn& conn, const ReportFn& rep) {
  const auto decided = decide(conn);
  if (!decided || decided->kind == Admission::Kind::kTaken) return;
  Session session(*this, conn, rep);
  if (decided->kind == Admission::Kind::kRefuse) {
    return session.refuse(decided->status, decided->message);
  }
  session.serveRequests();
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
  error_code ec;
  tcp::endpoint ep;
  if (hp->host.empty()) {
    // Every interface: IPv6 with IPv4 mapped in where the system has IPv6, else IPv4 alone.
    ep = tcp::endpoint(tcp::v6(), hp->port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      acceptor.close(ec);
      ep = tcp::endpoint(tcp::v4(), hp->port);
      ec.clear();
    }
  } else {
    auto addr = resolveHost(hp->host);
    if (!addr) return Fail(prefix + addr.error().message, addr.error().code);
    ep = tcp::endpoint(addr->front(), hp->port);
  }
  const auto failed = [&](std::string what, const error_code& why) -> Result<> {
    closeAcceptor();
    return Fail(prefix + what + why.message(), why);
  };
  if (!acceptor.is_open()) {
    acceptor.open(ep.protocol(), ec);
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
  acceptor.bind(ep, ec);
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
  for (Conn* c : s.conns) {
    const auto w = c->times.waiting();
    if (!w || !w->between || c->cut_off || !c->socket.is_open()) continue;
    // A request that has come already is served first.
    const auto readable =
        platform::WaitReadable(static_cast<platform::SocketHandle>(c->socket.native_handle()),
                               std::chrono::milliseconds(0));
    if (readable && !*readable) cut(*c);
  }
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
