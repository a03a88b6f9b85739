// The one request the connector makes itself: page mode asks the server at its address to prove
// that it is this user's connector before the page, with its key, is opened there.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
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

Result<ClientReply> Get(std::string_view address, std::string_view target,
                        std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  using tcp = asio::ip::tcp;
  using boost::system::error_code;

  const std::string what = "GET http://" + std::string(address) + std::string(target);
  auto hp = wire::SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  try {
    error_code ec;
    const auto ip = asio::ip::make_address(hp->host, ec);
    if (ec) return Fail(what + ": not an IP address: " + hp->host);

    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(timeout);
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, std::string(target), 11};
    req.set(bhttp::field::host, std::string(address));
    req.set(bhttp::field::connection, "close");
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024);

    std::optional<error_code> connected, done;
    stream.async_connect(tcp::endpoint(ip, hp->port), [&](error_code e) {
      connected = e;
      if (e) return;
      bhttp::async_write(stream, req, [&](error_code we, std::size_t) {
        if (we) {
          done = we;
          return;
        }
        bhttp::async_read(stream, buffer, parser, [&](error_code re, std::size_t) { done = re; });
      });
    });
    ioc.run();
    if (!connected || *connected) {
      const std::string reason = connected ? connected->message() : "timed out";
      return Fail(what + ": nothing answers: " + reason,
                  std::make_error_code(std::errc::connection_refused));
    }
    if (!done) return Fail(what + ": no reply", std::make_error_code(std::errc::timed_out));
    if (*done)
      return Fail(what + ": " + done->message(), std::make_error_code(std::errc::io_error));
    return ClientReply{static_cast<int>(parser.get().result_int()), parser.get().body()};
  } catch (const std::exception& e) {
    return Fail(what + ": " + e.what(), std::make_error_code(std::errc::io_error));
  }
}

}  // namespace rw::http
