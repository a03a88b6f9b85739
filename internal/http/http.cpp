#include "http/http.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "http/wire.h"

namespace rw::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using ReportFn = std::function<void(std::string_view)>;

// Set by the build: 1 where SO_REUSEADDR only lets a restarted server bind over connections left in
// TIME_WAIT, 0 where it would let a second socket take a port that is already listening (Windows).
constexpr bool kReuseAddress = RINGWARD_HTTP_REUSE_ADDRESS;

// Per-connection buffers keep their storage between requests; past this size they are released
// after the request so that one large request does not pin memory for the connection's lifetime.
constexpr std::size_t kKeepCapacity = 64 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// Whether a comma-separated header value such as "keep-alive, Close" holds token.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualASCII(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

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

// Errors of the request itself, as opposed to the peer going away.
bool IsProtocolError(const error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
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

// Whether the request line left unparsed in the buffer ends in a well-formed "HTTP/x.y". The parser
// fails a malformed version and one other than 1.0 and 1.1 alike; only the second earns a 505.
bool WellFormedVersion(const beast::flat_buffer& in) {
  const std::string_view data(static_cast<const char*>(in.data().data()), in.size());
  std::string_view line = data.substr(0, data.find("\r\n"));
  const auto v = line.substr(line.rfind(' ') + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

void AppendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  const auto s = bhttp::int_to_status(static_cast<unsigned>(status));
  if (s == bhttp::status::unknown) {
    out += "status code ";
    out += std::to_string(status);
  } else {
    const auto reason = bhttp::obsolete_reason(s);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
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

// Parses one request straight into a Request that the connection reuses, so that a keep-alive
// connection does not allocate its header strings anew for every request. Bodies beyond kMaxBody
// are counted off and dropped as they arrive.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(boost::none);  // the cap is applied in Append, which discards instead of failing
    req_.body.clear();
    req_.body_too_large = false;
  }

  int version() const { return version_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    if (header_done_) return;  // trailers of a chunked body are not request headers
    auto& h = req_.headers;
    if (count_ < h.size()) {
      h[count_].first.assign(name.data(), name.size());
      h[count_].second.assign(value.data(), value.size());
    } else {
      h.emplace_back(std::string(name.data(), name.size()),
                     std::string(value.data(), value.size()));
    }
    ++count_;
  }

  void on_header_impl(error_code&) override {
    req_.headers.resize(count_);
    header_done_ = true;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (!length) return;
    if (*length > kMaxBody) {
      req_.body_too_large = true;
    } else {
      req_.body.reserve(static_cast<std::size_t>(*length));
    }
  }

  std::size_t on_body_impl(beast::string_view s, error_code&) override {
    Append(s);
    return s.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, error_code&) override {
    Append(s);
    return s.size();
  }

  void on_finish_impl(error_code&) override {}

  void Append(beast::string_view s) {
    if (req_.body_too_large) return;
    if (s.size() > kMaxBody - req_.body.size()) {
      req_.body_too_large = true;
      std::string().swap(req_.body);
      return;
    }
    req_.body.append(s.data(), s.size());
  }

  Request& req_;
  std::size_t count_ = 0;
  int version_ = 11;
  bool header_done_ = false;
};

void ResetResponse(Response& r) {
  r.status = 200;
  r.headers.clear();
  r.body.clear();
}

void AppendSanitized(std::string& out, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
    out += value;
    return;
  }
  // A line break in a value would let it start a header of its own.
  for (const char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

struct ReplyShape {
  bool head = false;   // the request was HEAD: headers as for GET, no body
  int version = 11;    // of the request
  bool close = false;  // in: the server closes after this reply; out: also when the handler asked
};

// Writes the status line and headers of r into out. Framing headers are the server's: the
// handler's Content-Length and Transfer-Encoding are replaced, except that a HEAD handler may state
// the length of a body it did not produce. Returns whether the body follows.
bool BuildHead(std::string& out, const Response& r, ReplyShape& shape, std::string_view date) {
  const bool bodyless = r.status < 200 || r.status == 204 || r.status == 304;
  bool has_date = false;
  bool has_connection = false;
  std::string_view stated_length;
  for (const auto& [name, value] : r.headers) {
    if (EqualASCII(name, "connection")) {
      has_connection = true;
      if (HasToken(value, "close")) shape.close = true;
    }
  }

  out.clear();
  AppendStatusLine(out, r.status);
  for (const auto& [name, value] : r.headers) {
    if (!IsToken(name)) continue;
    if (EqualASCII(name, "content-length")) {
      if (stated_length.empty()) stated_length = value;
      continue;
    }
    if (EqualASCII(name, "transfer-encoding")) continue;
    if (EqualASCII(name, "date")) has_date = true;
    out += name;
    out += ": ";
    AppendSanitized(out, value);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += date;
    out += "\r\n";
  }
  if (!bodyless) {
    out += "Content-Length: ";
    const bool digits =
        !stated_length.empty() && std::all_of(stated_length.begin(), stated_length.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
    if (shape.head && r.body.empty() && digits) {
      out += stated_length;
    } else {
      out += std::to_string(r.body.size());
    }
    out += "\r\n";
  }
  if (!has_connection) {
    if (shape.close) {
      out += "Connection: close\r\n";
    } else if (shape.version == 10) {
      out += "Connection: keep-alive\r\n";
    }
  }
  out += "\r\n";
  return !bodyless && !shape.head;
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

struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::string remote;
};

}  // namespace

// --- Request, Response, Error -------------------------------------------------------------------

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualASCII(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return EqualASCII(kv.first, name); });
}

void Response::Set(std::string_view name, std::string_view value) {
  // Built before any change: name or value may point into headers (Set("A", Get("B"))).
  std::pair<std::string, std::string> kv{std::string(name), std::string(value)};
  auto first = std::find_if(headers.begin(), headers.end(),
                            [&](const auto& h) { return EqualASCII(h.first, kv.first); });
  if (first == headers.end()) {
    headers.push_back(std::move(kv));
    return;
  }
  *first = std::move(kv);
  headers.erase(std::remove_if(std::next(first), headers.end(),
                               [&](const auto& h) { return EqualASCII(h.first, first->first); }),
                headers.end());
}

void Response::Del(std::string_view name) {
  const std::string key(name);  // name may point into headers
  std::erase_if(headers, [&](const auto& h) { return EqualASCII(h.first, key); });
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualASCII(k, name)) return v;
  }
  return {};
}

void Error(Response& w, int status, std::string_view message) {
  std::string body(message);  // message may be w.body itself
  body.push_back('\n');
  w.Del("Content-Length");
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body = std::move(body);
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
  std::string bound;  // the address actually bound, "127.0.0.1:8787", for messages
  std::uint16_t port = 0;
  Handler handler;

  // Touched only on the thread in Serve.
  bool stopping = false;
  std::chrono::milliseconds delay{0};
  std::optional<rw::Error> serve_error;
  std::shared_ptr<const ReportFn> report;

  std::mutex mu;
  std::condition_variable idle;  // Serve returned, or the last connection thread ended
  bool closed = false;
  bool serving = false;
  std::unordered_set<Conn*> conns;

  void Accept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  void Start(tcp::socket socket);
  void Run(Conn* raw, std::shared_ptr<const ReportFn> rep);
  void ServeConnection(Conn& conn, const ReportFn& rep);
};

void Server::Impl::Accept() {
  acceptor.async_accept(conn_ioc, [this](const error_code& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(const error_code& ec, tcp::socket socket) {
  if (stopping || ec == asio::error::operation_aborted) return;
  if (!ec) {
    delay = std::chrono::milliseconds{0};
    Start(std::move(socket));
    Accept();
    return;
  }
  if (!IsTransient(ec)) {
    serve_error = rw::Error("accept tcp " + bound + ": " + ec.message(), ec);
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

void Server::Impl::Start(tcp::socket socket) {
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return;  // the peer is already gone
  socket.set_option(tcp::no_delay(true), ec);

  auto* conn = new Conn(std::move(socket));
  conn->remote = FormatRemote(peer);
  {
    std::lock_guard lock(mu);
    if (closed) {
      delete conn;
      return;
    }
    conns.insert(conn);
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
  }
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
  delete raw;
  if (conns.empty()) idle.notify_all();
}

void Server::Impl::ServeConnection(Conn& conn, const ReportFn& rep) {
  tcp::socket& sock = conn.socket;
  beast::flat_buffer in;
  Request req;
  req.remote = conn.remote;
  Response resp;
  std::string head;
  head.reserve(512);
  DateCache date;

  // Sends resp; false when the connection is to end (write failed or close requested).
  auto reply = [&](ReplyShape shape) {
    const bool with_body = BuildHead(head, resp, shape, date.Now());
    error_code ec;
    if (with_body && !resp.body.empty()) {
      const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(resp.body)};
      asio::write(sock, parts, ec);
    } else {
      asio::write(sock, asio::buffer(head), ec);
    }
    if (ec) return false;
    if (shape.close) {
      LingeringClose(sock);
      return false;
    }
    return true;
  };
  auto reject = [&](int status, std::string_view message) {
    ResetResponse(resp);
    Error(resp, status, message);
    reply(ReplyShape{.close = true});
  };

  for (;;) {
    RequestParser parser(req);
    error_code ec;
    bhttp::read_header(sock, in, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        reject(431, "431 Request Header Fields Too Large");
      } else if (ec == bhttp::error::bad_version && WellFormedVersion(in)) {
        reject(505, "505 HTTP Version Not Supported");
      } else if (IsProtocolError(ec)) {
        reject(400, "400 Bad Request");
      }
      return;
    }
    const int version = parser.version();
    if (!wire::ParseTarget(req.target, req.path, req.query)) {
      return reject(400, "400 Bad Request");
    }

    bool expect_continue = false;
    if (version >= 11 && req.HasHeader("Expect")) {
      if (!EqualASCII(req.Header("Expect"), "100-continue")) {
        return reject(417, "417 Expectation Failed");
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
        if (expect_continue) {
          asio::write(sock, asio::buffer(kContinue.data(), kContinue.size()), ec);
          if (ec) return;
        }
        bhttp::read(sock, in, parser, ec);
        if (ec) {
          if (IsProtocolError(ec)) reject(400, "400 Bad Request");
          return;
        }
      }
    }
    if (req.body_too_large) close = true;

    ResetResponse(resp);
    try {
      handler(req, resp);
    } catch (const std::exception& e) {
      Tell(rep, "http: handler failed serving " + req.remote + ": " + e.what());
      ResetResponse(resp);
      Error(resp, 500, "500 Internal Server Error");
    } catch (...) {
      Tell(rep, "http: handler failed serving " + req.remote + ": unknown exception");
      ResetResponse(resp);
      Error(resp, 500, "500 Internal Server Error");
    }
    if (resp.status < 200 || resp.status > 999) {
      Tell(rep,
           "http: invalid status code " + std::to_string(resp.status) + " serving " + req.remote);
      ResetResponse(resp);
      Error(resp, 500, "500 Internal Server Error");
    }

    if (!reply(ReplyShape{.head = req.method == "HEAD", .version = version, .close = close})) {
      return;
    }

    if (req.body.capacity() > kKeepCapacity) std::string().swap(req.body);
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

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Handler handler) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  auto hp = wire::SplitHostPort(address);
  if (!hp) return Fail(prefix + hp.error().message);

  try {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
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
    } else if (auto literal = asio::ip::make_address(hp->host, ec); !ec) {
      ep = tcp::endpoint(literal, hp->port);
    } else {
      tcp::resolver resolver(impl->accept_ioc);
      const auto results =
          resolver.resolve(hp->host, std::to_string(hp->port), tcp::resolver::numeric_service, ec);
      if (ec) return Fail(prefix + "lookup " + hp->host + ": " + ec.message(), ec);
      if (results.empty()) return Fail(prefix + "lookup " + hp->host + ": no such host");
      ep = results.begin()->endpoint();
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          ep = entry.endpoint();
          break;
        }
      }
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
    const auto local = acceptor.local_endpoint(ec);
    if (ec) return Fail(prefix + "getsockname: " + ec.message(), ec);
    impl->port = local.port();
    impl->bound = FormatRemote(local);

    return std::unique_ptr<Server>(new Server(std::move(impl)));
  } catch (const std::exception& e) {
    return Fail(prefix + e.what());
  }
}

std::uint16_t Server::Port() const {
  return impl_->port;
}

Result<> Server::Serve(std::function<void(std::string_view)> report) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return {};
    if (s.serving) return Fail("http: serve tcp " + s.bound + ": already serving");
    s.serving = true;
  }
  s.report = std::make_shared<const ReportFn>(std::move(report));
  s.stopping = false;
  s.serve_error.reset();
  s.accept_ioc.restart();
  s.Accept();
  try {
    s.accept_ioc.run();
  } catch (const std::exception& e) {
    s.serve_error = rw::Error("accept tcp " + s.bound + ": " + e.what());
  }

  Result<> result;
  std::lock_guard lock(s.mu);
  s.serving = false;
  if (s.closed) {
    // Close may have posted its work after the loop had already stopped.
    error_code ec;
    s.acceptor.close(ec);
  } else if (s.serve_error) {
    result = std::unexpected(*s.serve_error);
  }
  s.idle.notify_all();
  return result;
}

void Server::Close() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (!s.closed) {
    s.closed = true;
    if (s.serving) {
      asio::post(s.accept_ioc, [&s] {
        s.stopping = true;
        error_code ec;
        s.acceptor.close(ec);
        s.backoff.cancel();
      });
    } else {
      error_code ec;
      s.acceptor.close(ec);
    }
  }
  // Shutting down, unlike closing, is safe while the connection's own thread is blocked on the
  // socket, and wakes it. Winsock does not always wake a blocked read on shutdown; cancelling
  // (CancelIoEx there, nothing to cancel elsewhere, since the connections never read
  // asynchronously) ends it.
  for (Conn* c : s.conns) {
    error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->socket.cancel(ec);
  }
}

}  // namespace rw::http
