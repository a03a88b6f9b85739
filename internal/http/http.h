// A small HTTP/1.1 server: one thread per accepted connection, synchronous I/O, requests on one
// connection handled in turn. Handlers see only Request and Response, never the transport's types.
// Close may be called from any thread and cuts every connection at once. Limits bound the
// connections, the time a client may take and the memory its bodies hold.
//
// Threads: Serve blocks the thread that calls it until Close, which any thread may call, as often
// as it likes. The handler runs on the connection threads, several at once, so it must be safe to
// call concurrently. Request, Response and Error work on plain values owned by the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace rw::http {

// Request bodies are read up to this size; a longer body is discarded unread and the connection is
// closed after the reply.
inline constexpr std::size_t kMaxBody = 10 * 1024 * 1024;

// The request line and header fields together may take this many bytes, in at most
// kMaxHeaderFields fields; a longer header block, or one with more fields, is answered 431 and the
// connection closed. Browsers and the plugin send some 1 KiB in about 15 fields; a bound this size
// keeps a thousand connections' heads within some 100 MiB.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 100;

// What one client, or many, may hold of the server's threads, descriptors and memory.
struct Limits {
  // Connections served at once. Past the limit a new connection takes the place of one that waits
  // on its client (the one idle longest between requests first); when every one is busy in its
  // handler, the server stops accepting, and further connections wait in the system's listen queue
  // until one closes or goes idle. Where the process may open fewer
  // descriptors, Listen lowers it (see Server::MaxConnections).
  std::size_t max_connections = 1024;
  // Time for a request head to arrive whole: from the accept for the first request of a
  // connection, from its first byte for the next ones.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // Time for a kept-alive connection to start its next request, and for a client to take a reply.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(2);
  // Time for a request body to arrive whole once the head is read.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  // Memory for request bodies of more than kSmallBody bytes, all connections together. A body
  // that does not fit waits, unread, until others give theirs back or its time runs out; one
  // larger than all of it (possible only below kMaxBody) ends its connection.
  std::size_t body_memory = 64 * 1024 * 1024;
};

// Bodies up to this size take nothing of Limits::body_memory.
inline constexpr std::size_t kSmallBody = 64 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent, letter case kept
  std::string target;  // the request target as sent
  std::string path;    // percent-decoded path of the target (absolute-form targets included)
  std::string query;   // raw query string, without "?"
  Headers headers;     // in the order received
  std::string body;    // empty when body_too_large
  bool body_too_large = false;
  std::string remote;  // peer address and port: "127.0.0.1:5000", "[::1]:5000"
  std::string local;   // the address and port the request came in on, written the same way

  // First value of the header name (letter case ignored); empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  void Set(std::string_view name, std::string_view value);  // replaces every value of name
  void Del(std::string_view name);
  std::string_view Get(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// The plain-text error reply: status; "Content-Type" "text/plain; charset=utf-8" and
// "X-Content-Type-Options" "nosniff"; any "Content-Length" set before removed, other headers kept;
// body the message and one line feed.
void Error(Response& w, int status, std::string_view message);

// The address at which a client on this machine reaches a server that listens on address
// ("host:port"), as an IP literal that no name lookup can send elsewhere: the address that Listen
// binds for a host name (its first IPv4 address, else its first), 127.0.0.1 for every interface
// ("" and "0.0.0.0") and ::1 for "::". Written "127.0.0.1:8787" or "[::1]:8787".
Result<std::string> LocalAddress(std::string_view address);
// LocalAddress first, then the other addresses that the host name stands for (none for a
// literal): where something else could answer to the same name.
Result<std::vector<std::string>> LocalAddresses(std::string_view address);

// What a client got back.
struct ClientReply {
  int status = 0;
  std::string body;
};

// One connection to a server, for requests made one after the other on it (keep-alive): what a
// later request learns comes from the same server that answered the earlier ones. Each step
// (connecting, each request and its reply) has the connection's timeout; a reply holds 64 KiB at
// most. Belongs to one thread at a time.
class ClientConn {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Connects to address (an IP literal and port, as LocalAddress gives). When nothing accepts
  // the connection, the error's code is std::errc::connection_refused, whatever the system said.
  static Result<ClientConn> Open(std::string_view address, std::chrono::milliseconds timeout);

  ClientConn(ClientConn&&) noexcept;
  ClientConn& operator=(ClientConn&&) noexcept;
  ~ClientConn();

  // One request, with Host set to the address, and its reply. A reply that does not come within
  // the timeout is an error whose code is timed_out; any other failure (a reply that is not HTTP,
  // a connection closed by the server) one whose code is io_error. The connection is of no
  // further use then.
  Result<ClientReply> Request(std::string_view method, std::string_view target,
                              const Headers& headers = {}, std::string_view body = {});

 private:
  struct Impl;
  explicit ClientConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One GET request for target to address on a connection of its own, closed after the reply, all
// errors as ClientConn gives them.
Result<ClientReply> Get(std::string_view address, std::string_view target,
                        std::chrono::milliseconds timeout);

// A connected socket as the system knows it (a descriptor, a SOCKET).
using NativeSocket = std::uintptr_t;

// What becomes of a new connection, decided once, before any of its bytes are read.
struct Admission {
  enum class Kind {
    kServe,   // served as usual
    kRefuse,  // answered with the plain-text error reply status/message, then closed
    kTaken,   // handed to another process: the server closes its own handle, nothing more
    kLater,   // undecided until the client has sent something
  };
  Kind kind = Kind::kServe;
  int status = 0;
  std::string message;
  // Whatever the filter wants kept while the server holds the connection: released once the
  // connection ends here, is handed over, or is decided anew (kLater).
  std::shared_ptr<const void> hold;

  static Admission Serve() { return {}; }
  static Admission Refuse(int status, std::string message) {
    return {Kind::kRefuse, status, std::move(message), nullptr};
  }
  static Admission Taken() { return {Kind::kTaken, 0, {}, nullptr}; }
  static Admission Later() { return {Kind::kLater, 0, {}, nullptr}; }
};

// Decides what becomes of each connection, with its socket and remote address. Called first on
// the accepting thread as soon as the connection is there (heard false), where it should be
// quick; when that call answers kLater, called again on the connection's own thread once the
// client has sent something or closed (heard true), where kLater counts as kServe. Nothing of the
// connection is read before the decision.
using AcceptFilter =
    std::function<Admission(NativeSocket socket, const std::string& remote, bool heard)>;

class Server {
 public:
  // Binds and listens on address ("host:port"; an empty host listens on every interface; port 0
  // picks a free port). Serving starts with Serve.
  static Result<std::unique_ptr<Server>> Listen(std::string_view address, Handler handler,
                                                Limits limits = {}, AcceptFilter filter = {});
  // A server on a TCP socket that listens already (made by the service manager, say), which it
  // owns from then on, also when it fails; closing closes this process's handle alone.
  static Result<std::unique_ptr<Server>> FromListener(NativeSocket listener, Handler handler,
                                                      Limits limits = {}, AcceptFilter filter = {});
  // A server without a listening socket: it serves the connections handed to it (Adopt).
  static Result<std::unique_ptr<Server>> Make(Handler handler, Limits limits = {},
                                              AcceptFilter filter = {});
  // Closes, then waits for Serve to return and for every connection thread to end; a handler that
  // is still running delays it until the handler returns.
  ~Server();

  // Closes the listening socket alone and returns once it is closed: the connections open go on,
  // and Adopt still serves. From any thread but Serve's.
  void StopListening();
  // Binds and listens on address again after StopListening (or for a server made without a
  // listening socket), from any thread but Serve's; nothing to do while it listens already.
  Result<> ListenAgain(std::string_view address);
  // Serves a connection accepted elsewhere exactly as one accepted here (limits, deadlines, the
  // filter, whose first call runs on the calling thread); the server owns socket from then on,
  // also when it refuses it.
  void Adopt(NativeSocket socket);

  // Stops serving further requests, for a program that is about to end or restart: connections
  // that wait for their client's next request (and have nothing to read yet) are closed at once,
  // the others after the reply to their current request, which says "Connection: close"; those
  // that come meanwhile are served the same way. Returns true once none is open; at deadline, cuts
  // the rest and returns false. Resume undoes it.
  bool Drain(std::chrono::steady_clock::time_point deadline);
  void Resume();

  // The port actually bound (0 while not listening).
  std::uint16_t Port() const;
  // Connections served at once: Limits::max_connections, or fewer where the descriptor limit
  // leaves room for fewer once a reserve is kept for the rest of the process (the log, saving
  // files, starting programs). The reserve is the descriptors open at Listen and a quarter of the
  // limit, at most 64, besides, and a few for connections that make room for others.
  std::size_t MaxConnections() const;
  // Connections open now that wait for their client's next request.
  std::size_t IdleConnections() const;
  // Accepts and serves connections until Close; returns once closed, or with the error that stopped
  // accepting. report receives the plain messages that the server reports on its own (a failed
  // accept, a handler that threw, connections or bodies held back by the limits).
  Result<> Serve(std::function<void(std::string_view)> report = {});
  // Closes the listening socket and every open connection at once.
  void Close();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rw::http
