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
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "http/request.h"
#include "http/wire.h"
#include "platform/descriptors.h"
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

// How long a connection may wait between requests while three quarters of the connection limit is
// in use.
constexpr std::chrono::seconds kPressedIdle{5};

void Tell(const ReportFn& report, const std::string& message) noexcept {
  if (!report) return;
  try {
    report(message);
  } catch (...) {
    // Whoever receives reports must not be able to take a connection down with it.
  }
}

std::string FormatRemote(const tcp::endpoint& ep) {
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
bool IsTransient(const error_code& ec) {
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
  std::string_view Now() {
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

void ResetResponse(Response& r) {
  r.status = 200;
  r.headers.clear();
  r.body.clear();
}

// Ends a connection that the server gives up on. Sending FIN first and reading until the peer
// closes keeps the kernel from answering unread request bytes with a reset, which could destroy
// the reply before the client has read it. Close cuts this short like any other read.
void LingeringClose(tcp::socket& sock) {
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16 * 1024> sink;
  while (!ec) sock.read_some(asio::buffer(sink), ec);
}

using Clock = std::chrono::steady_clock;
constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();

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
  bool cut = false;  // under Impl::mu: Cut was called
  std::string remote;
  // When the server cuts the connection unless it has got further (kNever: not at all), as a count
  // of Clock ticks; set by the connection's thread, read by the sweep.
  std::atomic<Clock::rep> deadline{kNever};
  // Since when the server has been waiting on the client (for a request, its head or body, or to
  // take a reply), or kNever while a handler runs; and whether it waits between two requests.
  // Set by the connection's thread, read by the accepting thread when it must make room.
  std::atomic<Clock::rep> waiting{Clock::now().time_since_epoch().count()};
  std::atomic<bool> between{false};
  bool evicted = false;  // under Impl::mu
  Admission admission;   // what the filter decided on the accepting thread

  void Expire(std::chrono::milliseconds after) {
    deadline = (Clock::now() + after).time_since_epoch().count();
  }
  // No deadline, however long the handler takes.
  void Keep() {
    deadline = kNever;
    waiting = kNever;
  }
  void Wait(bool betweenRequests) {
    between = betweenRequests;
    waiting = Clock::now().time_since_epoch().count();
  }
  Clock::time_point Deadline() const { return Clock::time_point(Clock::duration(deadline.load())); }
};

// Cuts a connection from another thread, waking its own thread wherever it blocks on the socket
// (before the socket is tied to the event loop, within a tenth of a second). Under Impl::mu.
void Cut(Conn& c) {
  c.cut = true;
  if (!c.socket.is_open()) return;
  error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_both, ec);
  c.socket.cancel(ec);
}

// Memory for request bodies, shared by every connection of a server.
class BodyPool {
 public:
  explicit BodyPool(std::size_t total) : total_(total), free_(total) {}

  // Takes n bytes, waiting until deadline for others to give them back; before waiting it calls
  // waiting once. False when the time ran out, the pool was closed or n is more than it has.
  template <class Waiting>
  bool Take(std::size_t n, Clock::time_point deadline, Waiting waiting) {
    if (n > total_) return false;
    std::unique_lock lock(mu_);
    if (free_ < n && !closed_) {
      lock.unlock();
      waiting();
      lock.lock();
      cv_.wait_until(lock, deadline, [&] { return free_ >= n || closed_; });
    }
    if (closed_ || free_ < n) return false;
    free_ -= n;
    return true;
  }
  void Give(std::size_t n) {
    if (n == 0) return;
    {
      std::lock_guard lock(mu_);
      free_ += n;
    }
    cv_.notify_all();
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::size_t total_;
  std::size_t free_;
  bool closed_ = false;
};

// What one connection holds of the pool, for its current request.
class BodyLease final : public wire::BodyMemory {
 public:
  template <class Waiting>
  BodyLease(BodyPool& pool, const Conn& conn, Waiting waiting)
      : pool_(pool), conn_(conn), waiting_(std::move(waiting)) {}
  ~BodyLease() { Release(); }

  bool Reserve(std::size_t total) override {
    if (total <= held_) return true;
    if (!pool_.Take(total - held_, conn_.Deadline(), waiting_)) return false;
    held_ = total;
    return true;
  }
  void Release() {
    pool_.Give(held_);
    held_ = 0;
  }

 private:
  BodyPool& pool_;
  const Conn& conn_;
  std::function<void()> waiting_;
  std::size_t held_ = 0;
};

// Lets a message through at most once a minute, so that a client that keeps the server at its
// limits cannot fill the log with the news.
class Throttle {
 public:
  bool Pass() {
    const auto now = Clock::now().time_since_epoch().count();
    auto last = last_.load();
    const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count();
    return (last == kNever || now - last >= gap) && last_.compare_exchange_strong(last, now);
  }

 private:
  std::atomic<Clock::rep> last_{kNever};
};

// The connection limit once the descriptor limit has had its say: a reserve for the rest of the
// process, a quarter of the limit and at most 64, besides the descriptors already open.
std::size_t ConnectionCap(std::size_t wanted) {
  const auto usage = platform::CountDescriptors();
  if (!usage) return std::max<std::size_t>(wanted, 1);
  // Besides: the connection one past the limit, and one idle that makes room for the next.
  const std::size_t reserve = usage->open + std::min<std::size_t>(64, usage->limit / 4) + 2;
  const std::size_t room = usage->limit > reserve ? usage->limit - reserve : 0;
  return std::max<std::size_t>(std::min(wanted, room), 1);
}

// The addresses a host name or literal stands for, the one Listen binds first: the first IPv4
// address of a name, else its first address; then the name's other addresses, each once.
Result<std::vector<asio::ip::address>> ResolveHost(const std::string& host) {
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
      auto resolved = ResolveHost(hp->host);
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
  for (const auto& a : addrs) out.push_back(FormatRemote(tcp::endpoint(a, hp->port)));
  return out;
}

Result<std::string> LocalAddress(std::string_view listen) {
  auto all = LocalAddresses(listen);
  if (!all) return std::unexpected(all.error());
  return all->front();
}

// --- Server -------------------------------------------------------------------------------------

struct Server::Impl {
  // Connection sockets live in conn_ioc, which is never run: they only do blocking I/O, and an
  // io_context that nobody runs keeps their readiness events away from the accepting thread.
  // Both contexts are declared first so that they outlive every socket below.
  asio::io_context conn_ioc;
  asio::io_context accept_ioc{1};
  tcp::acceptor acceptor{accept_ioc};
  asio::steady_timer backoff{accept_ioc};
  asio::steady_timer sweep{accept_ioc};
  std::string bound;  // the address actually bound, "127.0.0.1:8787", for messages
  std::atomic<std::uint16_t> port{0};
  Handler handler;
  AcceptFilter filter;
  Limits limits;
  std::size_t max_conns = 1;
  std::chrono::milliseconds tick{1000};  // between sweeps for connections past their deadline
  std::size_t evicting = 0;              // connections cut to make room, not yet ended (under mu)
  std::unique_ptr<BodyPool> bodies;
  Throttle full_news, memory_news, evicted_news;

  // Touched only on the thread in Serve.
  bool stopping = false;
  std::chrono::milliseconds delay{0};
  std::optional<rw::Error> serve_error;
  // Keeps Serve running while nothing listens, for the connections handed over.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // Waits for connections on the listening socket, a slice at a time, and hands each readiness to
  // Serve's thread, which accepts. (Asio's own wait on a listening socket is a zero-byte read
  // under Windows, which a listening socket refuses; its accept would tie the new socket to a
  // completion port.) The listening socket is closed only once this thread has ended.
  std::thread waiter;
  std::mutex waiter_mu;
  std::condition_variable waiter_cv;
  bool waiter_wanted = false;  // under waiter_mu
  bool waiter_stop = false;    // under waiter_mu

  std::mutex mu;
  std::condition_variable idle;  // Serve returned, or the last connection thread ended
  bool closed = false;
  bool serving = false;
  std::shared_ptr<const ReportFn> report;  // set under mu as serving starts
  // Not accepting: more than max_conns connections are open and none could make room. Written
  // under mu; read without it by connection threads, which resume accepting once they can.
  std::atomic<bool> paused{false};
  std::unordered_set<Conn*> conns;
  // A sweep is due: set by whichever thread starts a connection, cleared by the sweep itself.
  std::atomic<bool> sweeping{false};

  static std::unique_ptr<Impl> New(Handler handler, Limits limits, AcceptFilter filter);
  void Accept();
  void Wait();
  // Ends the waiter and closes the listening socket; on Serve's thread.
  void CloseListener();
  void OnReadable();
  void OnAcceptError(const error_code& ec);
  // Starts serving an accepted socket; false when accepting must pause for room.
  bool Admit(platform::SocketHandle socket);
  void AdoptOne(platform::SocketHandle socket);
  // The filter's decision, taken once the client has spoken where it was left for then, and the
  // socket tied to the event loop when the connection is this server's to serve; nullopt when
  // the connection ended first.
  std::optional<Admission> Decide(Conn& conn);
  // No more accepting or sweeping; Serve returns once the connections have no more use for it.
  void Stop();
  bool MakeRoom(const Conn* newest);
  // Accepts again after a pause; under mu.
  void ResumeLocked();
  Conn* Start(platform::SocketHandle socket);
  void Sweep();
  void ArmSweep();
  void Run(Conn* raw, std::shared_ptr<const ReportFn> rep);
  void ServeConnection(Conn& conn, const ReportFn& rep);
};

// Accepted sockets are taken as the system's own handles, tied to nothing yet, so that the
// filter can still hand them to another process (Windows cannot pass on a socket that a
// completion port already holds).
void Server::Impl::Accept() {
  {
    std::lock_guard lock(waiter_mu);
    waiter_wanted = true;
  }
  waiter_cv.notify_one();
}

void Server::Impl::Wait() {
  const auto listener = static_cast<platform::SocketHandle>(acceptor.native_handle());
  for (;;) {
    {
      std::unique_lock lock(waiter_mu);
      waiter_cv.wait(lock, [&] { return waiter_wanted || waiter_stop; });
      if (waiter_stop) return;
      waiter_wanted = false;
    }
    for (;;) {
      {
        std::lock_guard lock(waiter_mu);
        if (waiter_stop) return;
      }
      // An error is the accept's to report.
      auto ready = platform::WaitReadable(listener, std::chrono::milliseconds(100));
      if (!ready || *ready) break;
    }
    asio::post(accept_ioc, [this] { OnReadable(); });
  }
}

void Server::Impl::CloseListener() {
  {
    std::lock_guard lock(waiter_mu);
    waiter_stop = true;
  }
  waiter_cv.notify_one();
  if (waiter.joinable()) waiter.join();
  error_code ec;
  acceptor.close(ec);
  port = 0;
}

void Server::Impl::OnReadable() {
  if (stopping || !acceptor.is_open()) return;
  auto accepted = platform::AcceptConnection(acceptor.native_handle());
  if (!accepted) {
    if (accepted.error().code == std::errc::operation_would_block) return Accept();
    return OnAcceptError(error_code(accepted.error().code));
  }
  delay = std::chrono::milliseconds{0};
  if (Admit(*accepted)) Accept();
}

void Server::Impl::OnAcceptError(const error_code& ec) {
  if (!IsTransient(ec)) {
    serve_error = rw::Error("accept tcp " + bound + ": " + ec.message(), ec);
    Stop();  // Serve returns now
    return;
  }
  // Backing off from 5 ms to 1 s keeps a process out of descriptors from spinning here.
  delay = delay.count() == 0 ? std::chrono::milliseconds{5}
                             : std::min(delay * 2, std::chrono::milliseconds{1000});
  Tell(*report, "http: accept error: accept tcp " + bound + ": " + ec.message() + "; retrying in " +
                    std::to_string(delay.count()) + "ms");
  backoff.expires_after(delay);
  backoff.async_wait([this](const error_code& wait_ec) {
    if (!wait_ec && !stopping) Accept();
  });
}

bool Server::Impl::Admit(platform::SocketHandle socket) {
  const Conn* started = Start(socket);
  std::lock_guard lock(mu);
  // One past the limit, a connection that waits on its client makes room for the newcomer.
  // Accepting then waits until it has gone, so that no more than that one is ever open.
  const bool room = conns.size() - evicting > max_conns && MakeRoom(started);
  if (conns.size() > max_conns) {
    paused = true;
    if (!room && full_news.Pass()) {
      Tell(*report, "http: " + std::to_string(max_conns) +
                        " connections open, the most allowed; more wait to be accepted");
    }
    return false;
  }
  return true;
}

// A connection accepted elsewhere cannot wait in a listen queue: at the limit it takes the place
// of one that waits on its client, or is closed.
void Server::Impl::AdoptOne(platform::SocketHandle socket) {
  {
    std::lock_guard lock(mu);
    if (conns.size() - evicting >= max_conns && !MakeRoom(nullptr)) {
      platform::CloseSocket(socket);
      if (full_news.Pass()) {
        Tell(*report, "http: " + std::to_string(max_conns) +
                          " connections open, the most allowed; a connection handed over was "
                          "closed");
      }
      return;
    }
  }
  Start(socket);
}

void Server::Impl::Stop() {
  stopping = true;
  CloseListener();
  backoff.cancel();
  sweep.cancel();
  work.reset();
}

// At the limit, one connection that waits on its client makes room for the next: the one idle
// longest between requests, else the one that has kept the server waiting longest. So no client
// that opens connections and holds them, busy or idle, keeps a new one out. False when every
// connection is in a handler. Under mu.
bool Server::Impl::MakeRoom(const Conn* newest) {
  Conn* victim = nullptr;
  Clock::rep oldest = kNever;
  bool victimBetween = false;
  for (Conn* c : conns) {
    if (c->evicted || c == newest) continue;
    const Clock::rep since = c->waiting.load();
    if (since == kNever) continue;
    const bool between = c->between.load();
    if ((between && !victimBetween) || (between == victimBetween && since < oldest)) {
      victim = c;
      oldest = since;
      victimBetween = between;
    }
  }
  if (!victim) return false;
  victim->evicted = true;
  ++evicting;
  Cut(*victim);
  if (evicted_news.Pass()) {
    Tell(*report, "http: " + std::to_string(max_conns) +
                      " connections open, the most allowed; the one that waited longest on its "
                      "client was closed to make room");
  }
  return true;
}

Conn* Server::Impl::Start(platform::SocketHandle socket) {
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
  conn->Expire(limits.head_timeout);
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
      if (!stopping) ArmSweep();
    });
  }
  try {
    std::thread(&Impl::Run, this, conn, report).detach();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu);
      conns.erase(conn);
      delete conn;
    }
    Tell(*report, std::string("http: cannot start a connection thread: ") + e.what());
    return nullptr;
  }
  return conn;  // only compared, never touched: its thread may already have ended it
}

void Server::Impl::Run(Conn* raw, std::shared_ptr<const ReportFn> rep) {
  try {
    ServeConnection(*raw, *rep);
  } catch (const std::exception& e) {
    Tell(*rep, "http: connection " + raw->remote + ": " + e.what());
  } catch (...) {
    Tell(*rep, "http: connection " + raw->remote + ": unknown exception");
  }
  // Under the lock, so that Close never reaches a socket being destroyed, and the destructor,
  // once it sees the set empty, knows this thread no longer touches the server.
  std::lock_guard lock(mu);
  conns.erase(raw);
  if (raw->evicted) --evicting;
  delete raw;
  ResumeLocked();
  if (conns.empty()) idle.notify_all();
}

void Server::Impl::ResumeLocked() {
  if (!paused || closed) return;
  paused = false;
  asio::post(accept_ioc, [this] {
    if (!stopping) Accept();
  });
}

// Cuts every connection past its deadline, as Close cuts them all, and comes back while any is
// open.
void Server::Impl::Sweep() {
  sweeping = false;
  if (stopping) return;
  const auto now = Clock::now().time_since_epoch().count();
  std::lock_guard lock(mu);
  // While the limit is near, connections idle between requests get a much shorter time, as a
  // busy server drains idle keep-alive connections: the oldest first, until it is no longer near.
  const auto idleLimit = std::chrono::duration_cast<Clock::duration>(kPressedIdle).count();
  const auto pressed = [&] { return (conns.size() - evicting) * 4 >= max_conns * 3; };
  std::vector<std::pair<Clock::rep, Conn*>> drainable;
  if (pressed()) {
    for (Conn* c : conns) {
      const Clock::rep since = c->waiting.load();
      if (c->between.load() && !c->evicted && since != kNever && now - since >= idleLimit) {
        drainable.emplace_back(since, c);
      }
    }
  }
  std::sort(drainable.begin(), drainable.end());
  for (auto& [since, c] : drainable) {
    if (!pressed()) break;
    c->evicted = true;
    ++evicting;
    Cut(*c);
  }
  for (Conn* c : conns) {
    // Cut only a connection that is still where it was when its time ran out.
    auto deadline = c->deadline.load();
    if (deadline > now || !c->deadline.compare_exchange_strong(deadline, kNever)) continue;
    Cut(*c);
  }
  if (!conns.empty()) ArmSweep();
}

void Server::Impl::ArmSweep() {
  sweeping = true;
  sweep.expires_after(tick);
  sweep.async_wait([this](const error_code& ec) {
    if (!ec) Sweep();
  });
}

std::optional<Admission> Server::Impl::Decide(Conn& conn) {
  Admission admission = std::move(conn.admission);
  if (filter && admission.kind == Admission::Kind::kLater) {
    // Some systems name the process of a connection's client only once it has sent something.
    // Nothing is read: whoever serves the connection reads it whole.
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (conn.cut) return std::nullopt;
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
  if (conn.cut) return std::nullopt;
  error_code ec;
  conn.socket.assign(conn.v6 ? tcp::v6() : tcp::v4(),
                     static_cast<tcp::socket::native_handle_type>(conn.raw), ec);
  if (ec) return std::nullopt;
  conn.socket.set_option(tcp::no_delay(true), ec);
  return admission;
}

void Server::Impl::ServeConnection(Conn& conn, const ReportFn& rep) {
  const auto decided = Decide(conn);
  if (!decided || decided->kind == Admission::Kind::kTaken) return;
  tcp::socket& sock = conn.socket;
  beast::flat_buffer in;
  Request req;
  req.remote = conn.remote;
  {
    error_code ec;
    const auto local = sock.local_endpoint(ec);
    if (!ec) req.local = FormatRemote(local);
  }
  Response resp;
  std::string head;
  head.reserve(512);
  DateCache date;
  BodyLease lease(*bodies, conn, [this, &rep, &conn] {
    if (memory_news.Pass()) {
      Tell(rep, "http: the request body from " + conn.remote +
                    " waits for memory that other requests hold");
    }
  });

  // Sends resp; false when the connection is to end (write failed or close requested).
  auto reply = [&](wire::ReplyShape shape) {
    const bool with_body = wire::WriteHead(head, resp, shape, date.Now());
    error_code ec;
    conn.Expire(limits.idle_timeout);
    conn.Wait(false);  // for the client to take the reply
    if (with_body && !resp.body.empty()) {
      const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(resp.body)};
      asio::write(sock, parts, ec);
    } else {
      asio::write(sock, asio::buffer(head), ec);
    }
    if (ec) return false;
    if (shape.close) {
      conn.Expire(limits.head_timeout);
      LingeringClose(sock);
      return false;
    }
    return true;
  };
  // The plain-text error reply with the status's own text, then the close.
  auto reject = [&](int status) {
    ResetResponse(resp);
    Error(resp, status, wire::StatusText(status));
    reply(wire::ReplyShape{.close = true});
  };

  if (decided->kind == Admission::Kind::kRefuse) {
    ResetResponse(resp);
    Error(resp, decided->status, decided->message);
    reply(wire::ReplyShape{.close = true});
    return;
  }

  for (bool first = true;; first = false) {
    error_code ec;
    if (!first) {
      // Between requests: idle until the next one starts, then the same time for its head as the
      // first request had.
      if (in.size() == 0) {
        conn.Expire(limits.idle_timeout);
        conn.Wait(true);
        // Idle, it can make room for a newcomer that waits to be accepted.
        if (paused.load(std::memory_order_relaxed)) {
          std::lock_guard lock(mu);
          if (conns.size() <= max_conns + 1) ResumeLocked();
        }
        const std::size_t n = sock.read_some(in.prepare(kReadSize), ec);
        if (ec) return;
        in.commit(n);
      }
      conn.Expire(limits.head_timeout);
      conn.Wait(false);
    }
    wire::RequestParser parser(req, &lease);
    bhttp::read_header(sock, in, parser, ec);
    if (ec) {
      const std::string_view unparsed(static_cast<const char*>(in.data().data()), in.size());
      if (const int status = wire::RefusalFor(ec, unparsed)) reject(status);
      return;
    }
    const int version = parser.version();
    if (const int status = wire::CheckHead(req, version)) return reject(status);
    if (!wire::ParseTarget(req.target, req.path, req.query)) return reject(400);

    bool expect_continue = false;
    if (version >= 11 && req.HasHeader("Expect")) {
      if (!EqualASCII(req.Header("Expect"), "100-continue")) {
        return reject(417);
      }
      expect_continue = true;
    }

    bool close = !parser.keep_alive();
    if (!parser.is_done()) {
      const auto length = parser.content_length();
      if (expect_continue && length && *length > kMaxBody) {
        // The client holds the body back until it hears from us: answer at once instead of
        // inviting it, and close, since the body may follow regardless.
        req.body_too_large = true;
      } else {
        conn.Expire(limits.body_timeout);
        if (expect_continue) {
          asio::write(sock, asio::buffer(kContinue.data(), kContinue.size()), ec);
          if (ec) return;
        }
        bhttp::read(sock, in, parser, ec);
        if (ec) {
          if (const int status = wire::RefusalFor(ec, {})) reject(status);
          return;
        }
      }
    }
    if (req.body_too_large) close = true;

    conn.Keep();  // however long the handler takes
    ResetResponse(resp);
    try {
      handler(req, resp);
    } catch (const std::exception& e) {
      Tell(rep, "http: handler failed serving " + req.remote + ": " + e.what());
      ResetResponse(resp);
      Error(resp, 500, wire::StatusText(500));
    } catch (...) {
      Tell(rep, "http: handler failed serving " + req.remote + ": unknown exception");
      ResetResponse(resp);
      Error(resp, 500, wire::StatusText(500));
    }
    if (resp.status < 200 || resp.status > 999) {
      Tell(rep,
           "http: invalid status code " + std::to_string(resp.status) + " serving " + req.remote);
      ResetResponse(resp);
      Error(resp, 500, wire::StatusText(500));
    }

    if (!reply(
            wire::ReplyShape{.head = req.method == "HEAD", .version = version, .close = close})) {
      return;
    }

    if (req.body.capacity() > kKeepCapacity) std::string().swap(req.body);
    lease.Release();
    if (resp.body.capacity() > kKeepCapacity) std::string().swap(resp.body);
    if (head.capacity() > kKeepCapacity) std::string().swap(head);
    if (in.capacity() > kKeepCapacity && in.size() < kKeepCapacity) in.shrink_to_fit();
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_) return;
  Close();
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return !impl_->serving && impl_->conns.empty(); });
}

std::unique_ptr<Server::Impl> Server::Impl::New(Handler handler, Limits limits,
                                                AcceptFilter filter) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->filter = std::move(filter);
  impl->limits = limits;
  impl->bodies = std::make_unique<BodyPool>(limits.body_memory);
  // Deadlines are met to within an eighth of the shortest time-out, and a second at most.
  const auto shortest = std::min({limits.head_timeout, limits.idle_timeout, limits.body_timeout});
  impl->tick =
      std::clamp(shortest / 8, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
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
    auto impl = Impl::New(std::move(handler), limits, std::move(filter));
    impl->max_conns = ConnectionCap(limits.max_connections);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
  } catch (const std::exception& e) {
    return Fail(std::string("http: ") + e.what());
  }
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Handler handler,
                                               Limits limits, AcceptFilter filter) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  auto hp = wire::SplitHostPort(address);
  if (!hp) return Fail(prefix + hp.error().message);

  try {
    auto impl = Impl::New(std::move(handler), limits, std::move(filter));
    auto& acceptor = impl->acceptor;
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
      auto addr = ResolveHost(hp->host);
      if (!addr) return Fail(prefix + addr.error().message, addr.error().code);
      ep = tcp::endpoint(addr->front(), hp->port);
    }

    if (!acceptor.is_open()) {
      acceptor.open(ep.protocol(), ec);
      if (ec) return Fail(prefix + "socket: " + ec.message(), ec);
    }
    if (kReuseAddress) {
      acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (ec) return Fail(prefix + "setsockopt: " + ec.message(), ec);
    }
    acceptor.bind(ep, ec);
    if (ec) return Fail(prefix + "bind: " + ec.message(), ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(prefix + "listen: " + ec.message(), ec);
    // Accepting never waits: a connection that is gone before it is taken leaves none to take.
    acceptor.non_blocking(true, ec);
    if (ec) return Fail(prefix + "ioctl: " + ec.message(), ec);
    const auto local = acceptor.local_endpoint(ec);
    if (ec) return Fail(prefix + "getsockname: " + ec.message(), ec);
    impl->port = local.port();
    impl->bound = FormatRemote(local);
    // Counted once the listening socket is open, so that it is part of the reserve.
    impl->max_conns = ConnectionCap(limits.max_connections);

    return std::unique_ptr<Server>(new Server(std::move(impl)));
  } catch (const std::exception& e) {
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
  return std::ranges::count_if(impl_->conns, [](const Conn* c) { return c->between.load(); });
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
  s.work.emplace(s.accept_ioc.get_executor());
  if (s.acceptor.is_open()) {
    {
      std::lock_guard lock(s.waiter_mu);
      s.waiter_stop = false;
    }
    s.waiter = std::thread(&Impl::Wait, &s);
    s.Accept();
  }
  try {
    s.accept_ioc.run();
  } catch (const std::exception& e) {
    s.serve_error = rw::Error("accept tcp " + s.bound + ": " + e.what());
  }

  s.CloseListener();  // the waiter ends with Serve, also when the loop stopped on an exception
  Result<> result;
  std::lock_guard lock(s.mu);
  s.serving = false;
  if (s.serve_error && !s.closed) {
    result = std::unexpected(*s.serve_error);
  }
  s.idle.notify_all();
  return result;
}

void Server::StopListening() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.serving) {
    asio::post(s.accept_ioc, [&s] {
      s.backoff.cancel();
      s.CloseListener();
    });
  } else {
    s.CloseListener();
  }
}

void Server::Adopt(NativeSocket native) {
  Impl& s = *impl_;
  const auto socket = static_cast<platform::SocketHandle>(native);
  {
    std::unique_lock lock(s.mu);
    if (!s.serving) {
      // Served once Serve runs.
      lock.unlock();
      asio::post(s.accept_ioc, [&s, socket] { s.AdoptOne(socket); });
      return;
    }
  }
  s.AdoptOne(socket);  // on this thread: no hop to the accepting one
}

void Server::Close() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (!s.closed) {
    s.closed = true;
    if (s.serving) {
      asio::post(s.accept_ioc, [&s] { s.Stop(); });
    } else {
      error_code ec;
      s.acceptor.close(ec);
    }
  }
  s.bodies->Close();
  // Shutting down, unlike closing, is safe while the connection's own thread is blocked on the
  // socket, and wakes it. Winsock does not always wake a blocked read on shutdown; cancelling
  // (CancelIoEx there, nothing to cancel elsewhere, since the connections never read
  // asynchronously) ends it.
  for (Conn* c : s.conns) Cut(*c);
}

}  // namespace rw::http
