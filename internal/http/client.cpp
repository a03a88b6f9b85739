// The requests the connector makes itself: page mode asks the server at its address to prove
// that it is this user's connector, and only then, on the same connection, for what opens the
// page.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "http/http.h"
#include "http/wire.h"

namespace rw::http {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A longer body makes the read fail, so it ends as an error and not as a cut-off reply.
constexpr std::size_t kMaxReplyBody = 64 * 1024;
}  // namespace

// Kept behind a pointer, so moving a ClientConn leaves the context and the stream bound to it
// where they are. ioc is declared before stream because the stream is built on it and has to be
// destroyed first.
struct ClientConn::Impl {
  std::string address;
  std::chrono::milliseconds timeout;
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Bytes read beyond the end of one reply stay here for the next read on the connection.
  beast::flat_buffer buffer;
  // Set by a failed exchange and not reset: a late reply to the old request could otherwise be
  // taken for the answer to the next.
  bool broken = false;

  // Runs what was started on the stream until it is done or the timeout cuts it off.
  void run() {
    // A context that has run out of work counts as stopped, and run() would return at once without
    // this.
    ioc.restart();
    ioc.run();
  }
};

ClientConn::ClientConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientConn::ClientConn(ClientConn&&) noexcept = default;
ClientConn& ClientConn::operator=(ClientConn&&) noexcept = default;
ClientConn::~ClientConn() = default;

// Connects while the calling thread waits. The host has to be a numeric IP address, since
// make_address parses and looks no name up.
Result<ClientConn> ClientConn::Open(std::string_view address, std::chrono::milliseconds timeout) {
  const std::string what = "http://" + std::string(address);
  auto hp = wire::SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  try {
    error_code ec;
    const auto ip = asio::ip::make_address(hp->host, ec);
    if (ec) return Fail(what + ": not an IP address: " + hp->host);
    auto impl = std::make_unique<Impl>();
    impl->address = std::string(address);
    impl->timeout = timeout;
    std::optional<error_code> connected;
    impl->stream.expires_after(timeout);
    // The handler writes to a local by reference, so run() has to finish before this scope ends.
    impl->stream.async_connect(tcp::endpoint(ip, hp->port), [&](error_code e) { connected = e; });
    impl->run();
    if (!connected || *connected) {
      const std::string reason = connected ? connected->message() : "timed out";
      // The code is connection_refused for a timeout too; only the text tells the two apart.
      return Fail(what + ": nothing answers: " + reason,
                  std::make_error_code(std::errc::connection_refused));
    }
    return ClientConn(std::move(impl));
  } catch (const std::exception& e) {
    return Fail(what + ": " + e.what(), std::make_error_code(std::errc::io_error));
  }
}

Result<ClientReply> ClientConn::Request(std::string_view method, std::string_view target,
                                        const Headers& headers, std::string_view body) {
  Impl& c = *impl_;
  const std::string what = std::string(method) + " http://" + c.address + std::string(target);
  if (c.broken)
    return Fail(what + ": the connection failed before", std::make_error_code(std::errc::io_error));
  try {
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), std::string(target), 11};
    req.set(bhttp::field::host, c.address);
    // set replaces a field of the same name, so a Host in headers wins over the address, and of
    // two alike the last is sent.
    for (const auto& [name, value] : headers) req.set(name, value);
    // A POST without a body still states a Content-Length of 0. The body is set first because
    // prepare_payload takes the length from it.
    if (!body.empty() || method == "POST") {
      req.body() = std::string(body);
      req.prepare_payload();
    }
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxReplyBody);
    std::optional<error_code> done;
    // One deadline covers write and read together, and it is set anew because the previous one may
    // have passed.
    c.stream.expires_after(c.timeout);
    bhttp::async_write(c.stream, req, [&](error_code we, std::size_t) {
      if (we) {
        done = we;
        return;
      }
      // Started from within the write's handler, so that run() still has work and goes on until
      // the reply is in.
      bhttp::async_read(c.stream, c.buffer, parser, [&](error_code re, std::size_t) { done = re; });
    });
    c.run();
    if (!done || *done) {
      c.broken = true;
      if (!done || *done == beast::error::timeout) {
        return Fail(what + ": no reply within " + std::to_string(c.timeout.count()) + " ms",
                    std::make_error_code(std::errc::timed_out));
      }
      return Fail(what + ": " + done->message(), std::make_error_code(std::errc::io_error));
    }
    // Whatever its status, a complete reply is a success here; judging the status is left to the
    // caller.
    return ClientReply{static_cast<int>(parser.get().result_int()), parser.get().body()};
  } catch (const std::exception& e) {
    c.broken = true;
    return Fail(what + ": " + e.what(), std::make_error_code(std::errc::io_error));
  }
}

// Connecting and the exchange each get the full timeout, so a call given 500 ms can take about a
// second.
Result<ClientReply> Get(std::string_view address, std::string_view target,
                        std::chrono::milliseconds timeout) {
  auto conn = ClientConn::Open(address, timeout);
  if (!conn) return std::unexpected(conn.error());
  return conn->Request("GET", target, {{"Connection", "close"}});
}

}  // namespace rw::http
