// A connection's own thread: the filter's decision where it was left until the client spoke,
// then a Session that serves the connection's requests in turn, then the connection's end, which
// lets the server accept again when it paused for room.
//
// Threads: a Session, and the DateCache it holds, belong to the connection's own thread alone.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/body_pool.h"
#include "http/request.h"
#include "http/server_impl.h"
#include "http/wire.h"

namespace rw::http {

// The Date header changes once a second; each connection thread keeps its own copy of the text.
class DateCache {
 public:
  std::string_view now() {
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

// One connection's requests, served in turn on its own thread: read the head, check it, read the
// body, handle, write the reply, then keep the connection alive for the next request or close it.
// The buffers and the Request and Response are reused from one request to the next.
//
// Threads: the connection's own thread only; it reaches the server through resumeWhenIdle and the
// members that never change while connections are served (handler, limits, bodies).
class Server::Impl::Session {
 public:
  Session(Impl& server, Conn& conn, const ReportFn& report);

  // Serves requests until the connection is to end.
  void serveRequests();
  // Sends the plain-text error reply status/message, then closes.
  void refuse(int status, std::string_view message);

 private:
  // Each step gives false when the connection is to end.
  bool serveRequest();
  bool awaitNextRequest();
  bool readHead(wire::RequestParser& parser);
  // The status that refuses the head just read, or 0 when it may be served.
  int checkHead(int version);
  bool expectsContinue(int version) const;
  bool readBody(wire::RequestParser& parser, bool expectContinue);
  void handle();
  void replaceWith500();
  bool reply(wire::ReplyShape shape);
  // The refusal with the status's own text.
  void reject(int status) { refuse(status, wire::StatusText(status)); }
  void releaseLargeBuffers();

  Impl& server_;
  Conn& conn_;
  const ReportFn& report_;
  tcp::socket& sock_;
  boost::beast::flat_buffer in_;
  Request req_;
  Response resp_;
  std::string head_;
  DateCache date_;
  BodyLease lease_;
};

}  // namespace rw::http
