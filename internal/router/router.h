// The machine's router, for machines that several users work on at once: it listens on the
// address that every user's softphone reports to, finds the user who made each connection, and
// hands the connection, unread, to that user's registered connector. It reads no user's file,
// holds no secret and starts no program.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "errors/error.h"
#include "http/http.h"
#include "platform/handover.h"
#include "platform/peer.h"

namespace rw::router {

struct Options {
  std::string listen;    // the address the softphones report to
  std::string endpoint;  // where connectors register (platform::RouterEndpoint())
  // Test seam: who owns a connection; platform::ConnectionOwner unless set.
  std::function<Result<platform::UserId>(platform::SocketHandle)> owner;
};

class Router {
 public:
  // Makes the registration endpoint; connectors may register from then on.
  static Result<std::unique_ptr<Router>> Make(Options opts);
  ~Router();

  // Registers connectors and, once it can bind the listen address (trying again every second
  // while something else holds it), hands connections over. Returns after Close.
  void Run();
  // From any thread: stops accepting registrations and connections; Run returns.
  void Close();

  // The port bound, 0 while not listening; for tests.
  std::uint16_t Port() const;

 private:
  struct Registered {
    platform::UserId user = 0;
    std::uint32_t process = 0;
    platform::Channel channel;
    std::mutex sending;
  };

  explicit Router(Options opts, platform::Endpoint endpoint);
  void acceptRegistrations();
  void registration(platform::Channel channel);
  http::Admission handOver(http::NativeSocket socket, const std::string& remote, bool heard);
  void serveListen();

  Options opts_;
  std::string served_;  // the listen address as connectors compare it
  platform::Endpoint endpoint_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::map<platform::UserId, std::shared_ptr<Registered>> table_;
  std::map<Registered*, std::shared_ptr<Registered>> pending_;  // channels not yet registered
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace rw::router
