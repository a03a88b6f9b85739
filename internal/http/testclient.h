// Tests only: a small blocking HTTP/1.1 client over a real loopback socket, built on Beast, so
// that tests speak to servers as real clients do. Each call runs asynchronous operations to
// completion under a time limit, so a faulty server fails a test instead of hanging it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rw::http::testing {

struct Reply {
  int status = 0;  // 0 when no reply came
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of name (letter case ignored), or "" when absent; has() tells the two apart.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (boost::beast::iequals(k, name)) return v;
    }
    return "";
  }
  bool has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (boost::beast::iequals(k, name)) return true;
    }
    return false;
  }
};

class Client {
 public:
  explicit Client(std::uint16_t port, std::string host = "127.0.0.1") : stream_(ioc_) {
    boost::beast::error_code ec;
    run([&] {
      stream_.async_connect(
          boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(host), port),
          [&](boost::beast::error_code e) { ec = e; });
    });
    if (ec) throw boost::system::system_error(ec);
  }

  // Sends one request on this connection and reads its reply. headers may include "Host".
  Reply Send(const std::string& method, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {},
             const std::string& body = "") {
    namespace http = boost::beast::http;
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.set(k, v);
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      req.body() = body;
      req.prepare_payload();
    }
    boost::beast::error_code ec;
    run([&] { http::async_write(stream_, req, [&](auto e, std::size_t) { ec = e; }); });
    Reply reply;
    if (ec) return reply;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(method == "HEAD");
    run([&] { http::async_read(stream_, buffer_, parser, [&](auto e, std::size_t) { ec = e; }); });
    if (ec) return reply;
    auto& res = parser.get();
    reply.status = res.result_int();
    for (const auto& f : res) reply.headers.emplace_back(f.name_string(), f.value());
    reply.body = res.body();
    return reply;
  }

  // Whether the server has closed the connection (reads EOF within the time limit).
  bool Closed() {
    char c;
    boost::beast::error_code ec;
    run([&] {
      stream_.async_read_some(boost::asio::buffer(&c, 1), [&](auto e, std::size_t) { ec = e; });
    });
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

 private:
  // Starts one asynchronous operation and runs it to completion, cut off after 20 s.
  template <class Start>
  void run(Start start) {
    stream_.expires_after(std::chrono::seconds(20));
    start();
    ioc_.restart();
    ioc_.run();
  }

  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

// One request on a fresh connection.
inline Reply Fetch(std::uint16_t port, const std::string& method, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   const std::string& body = "") {
  Client c(port);
  return c.Send(method, target, std::move(headers), body);
}

}  // namespace rw::http::testing
