// Reading a request off the wire without touching a socket: a parser that fills a Request as its
// bytes are fed to it, and the rules that turn a head into a refusal. The connection feeds the
// parser from its socket; tests feed it from memory.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http.h"

namespace rw::http::wire {

// Where a parser gets the memory for a body of more than kSmallBody bytes.
class BodyMemory {
 public:
  // Makes total bytes of body storage available to the current request, waiting for them if need
  // be; false when they cannot be had (time out, server closed): the request is then given up.
  virtual bool Reserve(std::size_t total) = 0;

 protected:
  ~BodyMemory() = default;
};

// Parses one request straight into a Request that the connection reuses, so that a keep-alive
// connection does not allocate its header strings anew for every request. A body beyond kMaxBody
// is counted off and dropped as it arrives, and the request marked body_too_large. Storage past
// kSmallBody is asked of memory first (the announced length at once, a chunked body as it grows);
// without memory, bodies are held whatever their size.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req, BodyMemory* memory = nullptr);

  int version() const { return version_; }  // 10 or 11

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view s, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view s, error_code&) override;
  void on_finish_impl(error_code&) override {}

  // false when the body's memory could not be had.
  bool Append(string_view s);

  Request& req_;
  BodyMemory* memory_;
  std::size_t allowed_ = kSmallBody;  // body bytes that may be held without asking memory_
  std::size_t count_ = 0;
  int version_ = 11;
  bool header_done_ = false;
};

// The status that refuses a head the parser accepted, or 0 when the request may be served:
// 400 for more than one Host field, a Host that is not a host with an optional numeric port, a
// Transfer-Encoding whose last coding is not "chunked" or that names "chunked" twice, or any
// Transfer-Encoding in an HTTP/1.0 request; 501 for a coding other than "chunked" before it.
// The parser itself already refuses a Content-Length beside a chunked Transfer-Encoding.
int CheckHead(const Request& req, int version);

// The status for a head that the parser failed with ec, given the bytes it left unparsed (the
// start of the request): 431 for a head over kMaxHeaderBytes or kMaxHeaderFields, 505 for a
// well-formed request line with a version other than 1.0 and 1.1, 400 for any other fault of the
// request; 0 when ec says the peer went away and there is nobody to answer.
int RefusalFor(const boost::system::error_code& ec, std::string_view unparsed);

}  // namespace rw::http::wire
