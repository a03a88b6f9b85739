// Tests only: one loopback HTTP client for every test. A connection sends well-formed requests
// (written by Beast) or bytes exactly as given, for requests that no well-behaved client would
// send, and reads replies, raw bytes or the close; every step is bounded in time, so that a faulty
// server fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rw::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;  // 0 when no reply came
  Headers headers;
  std::string body;

  // The first value of name (letter case ignored), or "" when absent; has() tells the two apart.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const { return count(name) != 0; }
  // How many fields are named name.
  std::size_t count(std::string_view name) const;
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

// The status code of the first reply in raw bytes, or 0 when there is none.
int StatusOf(std::string_view raw);

class Conn {
 public:
  using Limit = std::chrono::milliseconds;
  static constexpr Limit kLimit = std::chrono::seconds(20);

  // Connects to host:port; Connected() says whether it worked. receiveBuffer > 0 sets the
  // socket's receive buffer (SO_RCVBUF) first, to make a client that reads slowly.
  explicit Conn(std::uint16_t port, std::string_view host = "127.0.0.1", int receiveBuffer = 0);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const;
  std::uint16_t LocalPort() const;
  void Close();

  // One well-formed request and its reply; "Host: 127.0.0.1" unless headers name another; a body
  // (and its length) for POST, PUT and PATCH or when one is given. A reply with status 0 when
  // sending or reading failed.
  Reply Request(const std::string& method, const std::string& target, const Headers& headers = {},
                const std::string& body = "");

  // Sends all of bytes; false when the peer stops taking them within limit or has gone.
  bool Send(std::string_view bytes, Limit limit = kLimit);
  // Sends as much of bytes as the connection takes at once without waiting; returns the count.
  std::size_t SendWhatFits(std::string_view bytes);
  // Reads one reply (head: the reply to a HEAD request, which has no body whatever it announces);
  // nullopt when none came whole within limit.
  std::optional<Reply> Read(bool head = false, Limit limit = kLimit);
  std::optional<Reply> RoundTrip(std::string_view bytes, bool head = false) {
    if (!Send(bytes)) return std::nullopt;
    return Read(head);
  }
  // Reads raw bytes until the peer closes or limit has passed.
  std::string ReadToClose(Limit limit = std::chrono::seconds(10));
  // Whether the peer closes the connection (or resets it) within limit without sending anything
  // more.
  bool SeesEof(Limit limit = kLimit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One well-formed request on a fresh connection; a reply with status 0 when none came.
Reply Fetch(std::uint16_t port, const std::string& method, const std::string& target,
            const Headers& headers = {}, const std::string& body = "");

}  // namespace rw::testing
