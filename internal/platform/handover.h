// The machine router's registration endpoint, and the hand-over of accepted connections through
// it: a Unix socket in a root-owned folder on Linux, a named pipe owned by the system account on
// Windows. A user's connector connects and registers; the router learns the user from the system,
// never from what the connector says, and hands it every connection of that user.
//
// Threads: a channel takes one reader and one writer at a time, which may be two threads at once
// (the router reads a registration on its own thread while connection threads, one at a time,
// send it connections); SetReadTimeout belongs to the reader. An endpoint's Accept belongs to one
// thread. Shutdown and Close may come from any other thread, to wake the one that waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/peer.h"

namespace rw::platform {

// "/run/ringward/router.sock" on Linux, "\\.\pipe\ringward-router" on Windows, unless the
// environment variable RINGWARD_ROUTER_ENDPOINT names another (tests run routers of their own).
std::string RouterEndpoint();

// One registration: the router's end or the connector's. Lines of text both ways while
// registering; then connections from the router to the connector. Closed at the end of its life.
class Channel {
 public:
  struct Impl;
  Channel();
  explicit Channel(std::unique_ptr<Impl> impl);
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  ~Channel();

  // The user (Linux: uid; Windows: session) and the process at the other end, as the system
  // reports them.
  Result<UserId> PeerUser() const;
  Result<std::uint32_t> PeerProcess() const;
  // Whether the process at the other end acts as the machine's administrator (Linux: root;
  // Windows: a member of the Administrators group, elevated).
  Result<bool> PeerIsAdministrator() const;

  // One line, without its line feed (none may be in it).
  Result<> WriteLine(std::string_view line);
  // The next line without its line feed; an error once the other end has closed (code
  // std::errc::connection_reset), after max bytes without one, or when the read timeout passes
  // first (code std::errc::timed_out).
  Result<std::string> ReadLine(std::size_t max = 1024);
  // How long each later ReadLine waits for the other end; zero (the default) waits for ever.
  Result<> SetReadTimeout(std::chrono::milliseconds timeout);

  // Hands the connection socket over: the process at the other end receives a handle of its
  // own to the same connection. The caller keeps its own handle and closes it. Never waits long:
  // an error when the other end takes nothing.
  Result<> SendSocket(SocketHandle socket);
  // The next connection handed over, as this process's own handle (the caller owns it), notices
  // skipped; an error once the other end has closed (code std::errc::connection_reset).
  Result<SocketHandle> ReceiveSocket();

  // Between connections, a notice: a line (kMaxNotice bytes at most) for the other end.
  static constexpr std::size_t kMaxNotice = 256;
  Result<> SendNotice(std::string_view line);
  // What the other end sends next: a connection (the caller owns the handle) or a notice.
  struct Delivery {
    std::optional<SocketHandle> socket;
    std::string notice;
  };
  Result<Delivery> Receive();

  // The descriptor that the program this process becomes keeps (see RestartInto), whose number
  // FromPassed takes back there. Windows: an error; a new program registers anew there.
  Result<SocketHandle> PassOn() const;
  // The channel that the program before this one passed on (PassOn's text), closed on exec again;
  // an error when the text names no stream socket.
  static Result<Channel> FromPassed(std::string_view text);

  // From another thread: ends the channel, so that a blocked read or write returns an error.
  void Shutdown();

 private:
  std::unique_ptr<Impl> impl_;
};

// The router's side: the endpoint that connectors connect to.
class Endpoint {
 public:
  struct Impl;
  // Linux: makes the folder (0755) when missing, removes a socket left behind, binds and listens,
  // and lets every user connect (0666). Windows: the first instance of the pipe, refused when the
  // name exists already, with a security descriptor owned by the system account that lets every
  // local user connect.
  static Result<Endpoint> Create(const std::string& name);
  // Linux: a Unix stream socket that listens already, made by the service manager, which keeps
  // it; name is its path. The endpoint owns the descriptor, and leaves the socket listening (and
  // its file in place) when it closes, for the next router. Windows passes none.
  static Result<Endpoint> FromListener(SocketHandle socket, const std::string& name);
  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;
  ~Endpoint();

  // Waits for the next connector; an error once closed.
  Result<Channel> Accept();
  // From another thread: stops accepting, waking Accept; removes the socket file that Create made
  // on Linux.
  void Close();

 private:
  explicit Endpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The connector's side: connects to the router's endpoint at name once it is trusted, that is
// made by the machine's administrator alone. Linux: the socket and its folder belong to root and
// nobody else may write to the folder, and the socket was made to listen by root (SO_PEERCRED
// gives the credentials of listen()'s caller: systemd's, for a socket that it passes to a router
// running as a user of its own). Windows: the
// pipe's owner is the system account. Error codes:
// std::errc::no_such_file_or_directory or connection_refused when no router is there;
// std::errc::permission_denied when the endpoint is not to be trusted (the message says why).
Result<Channel> ConnectEndpoint(const std::string& name);

}  // namespace rw::platform
