#include "http/session.h"

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>
#include <mutex>
#include <utility>

#include "http/resolve.h"
#include "platform/peer.h"

namespace rw::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using wire::EqualASCII;

// Per-connection buffers keep their storage between requests; past this size they are released
// after the request so that one large request does not pin memory for the connection's lifetime.
constexpr std::size_t kKeepCapacity = 64 * 1024;

// What a connection reads at once while it waits for the next request.
constexpr std::size_t kReadSize = 16 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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

}  // namespace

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

void Server::Impl::serveConnection(Conn& conn, const ReportFn& rep) {
  const auto decided = decide(conn);
  if (!decided || decided->kind == Admission::Kind::kTaken) return;
  Session session(*this, conn, rep);
  if (decided->kind == Admission::Kind::kRefuse) {
    return session.refuse(decided->status, decided->message);
  }
  session.serveRequests();
}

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

}  // namespace rw::http
