/*
 * Speaks HTTP/1.1 as a client over one TCP socket, with asynchronous operations made to look
 * blocking. Each timed step starts an operation whose handler writes into local variables, then
 * Impl::Run drives the context until it finishes or the limit passes. The buffer in outlives a
 * single call: bytes that arrived beyond one reply wait there for the next Read, ReadToClose or
 * SeesEof.
 */
#include "testing/http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdlib>
#include <functional>

namespace rw::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

}  // namespace

std::string Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (boost::beast::iequals(k, name)) return v;
  }
  return "";
}

std::size_t Reply::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += boost::beast::iequals(k, name) ? 1 : 0;
  return n;
}

std::uint16_t FreePort() {
  asio::io_context ioc;
  // Port 0 lets the system pick one. The acceptor closes on return, so another program can take
  // the port before the caller does.
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

int StatusOf(std::string_view raw) {
  // The prefix is 9 characters and the code the next 3, hence 12: "HTTP/1.1 404 Not Found" gives
  // 404.
  if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12) return 0;
  return std::atoi(std::string(raw.substr(9, 3)).c_str());
}

// Each step starts asynchronous operations and runs the context for at most its limit; what has
// not finished by then is cancelled and counts as failed.
struct Conn::Impl {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  boost::beast::flat_buffer in;
  bool connected = false;

  bool Run(bool& done, Limit limit) {
    // A context that ran out of work stays stopped, and without this run_for would return at once.
    ioc.restart();
    ioc.run_for(limit);
    if (done) return true;
    error_code ignored;
    sock.cancel(ignored);
    ioc.restart();
    // Runs the cancelled handlers now, because they refer to local variables of the caller that
    // are gone once it returns.
    ioc.run();
    return false;
  }
};

Conn::Conn(std::uint16_t port, std::string_view host, int receiveBuffer)
    : impl_(std::make_unique<Impl>()) {
  error_code ec;
  // Takes a literal address only; no name is looked up, so "localhost" leaves the connection
  // unconnected.
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return;
  impl_->sock.open(address.is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (ec) return;
  if (receiveBuffer > 0) {
    // Comes before connecting because TCP settles its window scaling in the handshake.
    impl_->sock.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
  }
  bool done = false;
  impl_->sock.async_connect(tcp::endpoint(address, port), [&](error_code e) {
    ec = e;
    done = true;
  });
  impl_->connected = impl_->Run(done, kLimit) && !ec;
}

Conn::~Conn() = default;

bool Conn::Connected() const {
  return impl_->connected;
}

std::uint16_t Conn::LocalPort() const {
  error_code ec;
  return impl_->sock.local_endpoint(ec).port();
}

void Conn::Close() {
  error_code ec;
  impl_->sock.close(ec);
  impl_->connected = false;
}

Reply Conn::Request(const std::string& method, const std::string& target, const Headers& headers,
                    const std::string& body) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1");
  // set replaces a field of the same name, so a Host given here wins over the default, and of a
  // repeated name only the last value is sent.
  for (const auto& [k, v] : headers) req.set(k, v);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = body;
    // Adds the Content-Length; a POST with an empty body thus announces a length of 0.
    req.prepare_payload();
  }
  bool done = false;
  error_code ec;
  bhttp::async_write(impl_->sock, req, [&](error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!impl_->Run(done, kLimit) || ec) return {};
  return Read(method == "HEAD").value_or(Reply{});
}

bool Conn::Send(std::string_view bytes, Limit limit) {
  bool done = false;
  error_code ec;
  asio::async_write(impl_->sock, asio::buffer(bytes.data(), bytes.size()),
                    [&](error_code e, std::size_t) {
                      ec = e;
                      done = true;
                    });
  return impl_->Run(done, limit) && !ec;
}

std::size_t Conn::SendWhatFits(std::string_view bytes) {
  error_code ec;
  // Makes write_some report would_block once the send buffer is full, which ends the loop below.
  impl_->sock.non_blocking(true, ec);
  std::size_t sent = 0;
  while (!ec && sent < bytes.size()) {
    sent += impl_->sock.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
  }
  impl_->sock.non_blocking(false, ec);
  return sent;
}

std::optional<Reply> Conn::Read(bool head, Limit limit) {
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts the parser's default size limit, so that large replies can be read too.
  parser.body_limit(boost::none);
  if (head) parser.skip(true);
  bool done = false;
  error_code ec;
  // May read past the end of this reply; the surplus stays in the buffer for the next call.
  bhttp::async_read(impl_->sock, impl_->in, parser, [&](error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!impl_->Run(done, limit) || ec) return std::nullopt;
  const auto& res = parser.get();
  Reply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) reply.headers.emplace_back(f.name_string(), f.value());
  reply.body = res.body();
  return reply;
}

std::string Conn::ReadToClose(Limit limit) {
  // Bytes that an earlier Read left in the buffer came first on the wire, so they go first here.
  std::string out(static_cast<const char*>(impl_->in.data().data()), impl_->in.size());
  impl_->in.consume(impl_->in.size());
  char buf[16384];
  bool done = false;
  error_code ec;
  std::function<void()> next;  // reads again until the end of the stream or an error
  // The handlers call next through a reference, which holds because Run returns only after they
  // have all run.
  next = [&] {
    impl_->sock.async_read_some(asio::buffer(buf), [&](error_code e, std::size_t n) {
      // Comes before the check of e, so bytes delivered along with an error are not lost.
      out.append(buf, n);
      if (e) {
        ec = e;
        done = true;
        return;
      }
      next();
    });
  };
  next();
  impl_->Run(done, limit);
  return out;
}

bool Conn::SeesEof(Limit limit) {
  // Buffered bytes mean that the peer did send something more.
  if (impl_->in.size() != 0) return false;
  char c;
  bool done = false;
  error_code ec;
  std::size_t n = 0;
  impl_->sock.async_read_some(asio::buffer(&c, 1), [&](error_code e, std::size_t k) {
    ec = e;
    n = k;
    done = true;
  });
  if (!impl_->Run(done, limit)) return false;
  // A byte that does arrive gives false and is used up: a later Read will not see it.
  return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

Reply Fetch(std::uint16_t port, const std::string& method, const std::string& target,
            const Headers& headers, const std::string& body) {
  Conn c(port);
  if (!c.Connected()) return {};
  return c.Request(method, target, headers, body);
}

}  // namespace rw::testing
