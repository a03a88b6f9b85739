// The server's private parts, shared by the files that make it up: a connection as the server
// holds it (Conn) and the server's shared state (Server::Impl). http.cpp has the public members and
// binding, accept.cpp accepting, room.cpp making room and the sweep, session.cpp a connection's
// own thread; resolve.h the addresses. Private to this folder: nothing outside internal/http
// includes it.
//
// Threads: as Server::Impl and Conn say below.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "http/body_pool.h"
#include "http/conn_limits.h"
#include "http/http.h"
#include "http/wire.h"
#include "platform/listen_wait.h"
#include "platform/peer.h"

namespace rw::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using ReportFn = std::function<void(std::string_view)>;

// Passes message to report, if there is one; whatever report throws is dropped.
void tell(const ReportFn& report, const std::string& message) noexcept;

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
void cut(Conn& c);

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

  // Making and listening (http.cpp).
  static std::unique_ptr<Impl> create(Handler handler, Limits limits, AcceptFilter filter);
  // Opens and binds the listening socket on address (Listen, ListenAgain).
  Result<> bindTo(std::string_view address);
  // The endpoint that bindTo binds for hp, with the acceptor left open where finding it opened it.
  Result<tcp::endpoint> endpointFor(const wire::HostPort& hp, const std::string& prefix);
  // Runs fn where the acceptor may be touched, and waits for it; nothing when the server has
  // ended (or ends first).
  std::optional<Result<>> onAcceptingThread(const std::function<Result<>()>& fn);

  // Accepting (accept.cpp), on Serve's thread unless said otherwise.
  // Asks the waiter to watch the listening socket for the next connection.
  void watchListener();
  // The waiter thread's own loop.
  void runWaiter();
  // Starts the waiter, again after a pause while the system has no thread to give.
  void startWaiter();
  // Ends the waiter and closes the listening socket.
  void closeListener();
  // Closes the listening socket, once no waiter uses it.
  void closeAcceptor();
  // Accepts the connection the waiter saw.
  void onReadable();
  void onAcceptError(const error_code& ec);
  // Starts serving an accepted socket; false when accepting must pause for room.
  bool admit(platform::SocketHandle socket);
  // Starts serving a connection handed over; on Serve's thread or the one that calls Adopt.
  void adoptOne(platform::SocketHandle socket);
  // Runs where the connection was accepted or handed over: the filter's first decision, then the
  // connection's own thread. nullptr when it is not served here (its peer gone, handed to another
  // process, the server closed, no thread to be had).
  Conn* start(platform::SocketHandle socket);
  // No more accepting or sweeping; Serve returns once the connections have no more use for it.
  void stop();

  // Room at the limit (room.cpp); all but resumeWhenIdle under mu.
  bool makeRoom(const Conn* newest);
  void evict(Conn& conn);
  // Accepts again after a pause.
  void resumeLocked();
  // The same, from a connection's thread as it goes idle and so can make room; takes mu.
  void resumeWhenIdle();
  // Cuts the connections that wait for their client's next request and have nothing to read yet,
  // as Drain starts.
  void cutIdle();

  // Deadlines (room.cpp), on Serve's thread.
  void sweep();
  void drainIdle(Clock::time_point now);  // under mu
  void armSweep();

  // A connection's own thread (session.cpp).
  void runConnection(Conn* raw, std::shared_ptr<const ReportFn> rep);
  // The filter's decision, taken once the client has spoken where it was left for then, and the
  // socket tied to the event loop when the connection is this server's to serve; nullopt when
  // the connection ended first.
  std::optional<Admission> decide(Conn& conn);
  void serveConnection(Conn& conn, const ReportFn& rep);
};

}  // namespace rw::http
