// Waiting for the next connection on a listening socket for as long as none comes, with a way for
// another thread to end the wait: an idle server then sleeps instead of looking again every so
// often. Linux: poll on the socket and an eventfd; Windows: the socket's FD_ACCEPT event
// (WSAEventSelect) and an event of its own.
//
// Threads: one thread waits; any thread may call Wake.
#pragma once

#include <memory>

#include "errors/error.h"
#include "platform/socket.h"

namespace rw::platform {

class ListenWait {
 public:
  struct Impl;
  // Watches listener, a non-blocking listening socket, which must stay open while the wait lives.
  // Windows: from then on the sockets accepted from listener start tied to its event, which
  // AcceptConnection undoes.
  static Result<std::unique_ptr<ListenWait>> Make(SocketHandle listener);
  explicit ListenWait(std::unique_ptr<Impl> impl);
  ~ListenWait();

  // Blocks until a connection waits to be accepted, or the listening socket has failed (true:
  // accepting tells which), or Wake was called (false, now and from then on).
  Result<bool> Wait();
  // Ends the Wait under way, and makes every later one return false at once.
  void Wake();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rw::platform
