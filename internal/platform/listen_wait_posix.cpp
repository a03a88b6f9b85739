#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/listen_wait.h"
#include "platform/posix_io.h"

namespace rw::platform {

struct ListenWait::Impl {
  int listener = -1;
  int woken = -1;  // an eventfd: readable once Wake has been called, for good
  ~Impl() {
    if (woken >= 0) ::close(woken);
  }
};

Result<std::unique_ptr<ListenWait>> ListenWait::Make(SocketHandle listener) {
  auto impl = std::make_unique<Impl>();
  impl->listener = static_cast<int>(listener);
  impl->woken = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->woken < 0) return std::unexpected(posix::ErrnoError("eventfd", errno));
  return std::make_unique<ListenWait>(std::move(impl));
}

ListenWait::ListenWait(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ListenWait::~ListenWait() = default;

Result<bool> ListenWait::Wait() {
  for (;;) {
    pollfd p[2] = {{impl_->woken, POLLIN, 0}, {impl_->listener, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posix::ErrnoError("poll", errno));
    }
    if (p[0].revents != 0) return false;  // never read, so that it stays readable
    if (p[1].revents != 0) return true;
  }
}

void ListenWait::Wake() {
  const std::uint64_t one = 1;
  // Cannot fail short of a counter at its maximum, which is readable all the same.
  [[maybe_unused]] const ssize_t n = ::write(impl_->woken, &one, sizeof one);
}

}  // namespace rw::platform
