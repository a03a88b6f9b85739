#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>

#include "platform/posix_io.h"
#include "platform/router_watch.h"

namespace rw::platform {
namespace {

// How far up from the endpoint's folder a watch looks for a folder that exists. The router makes
// the endpoint's folder alone, so one level would do; a few spare cover a deeper endpoint named
// by RINGWARD_ROUTER_ENDPOINT.
constexpr int kMaxLevels = 8;

// What makes something appear in a folder, and what happens to the folder itself: a change of
// its owner or mode may make an endpoint there trusted; a folder removed or renamed is no longer
// on the way to the endpoint.
constexpr std::uint32_t kEvents =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

struct RouterWatch::Impl {
  int fd = -1;
  std::string name;   // what may appear in the folder watched: the endpoint, or a folder above it
  bool gone = false;  // the folder watched went away
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Reads every event queued; whether one of them is about name, the folder itself or the queue.
  bool drain() {
    bool changed = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return changed;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) gone = true;
        // A name is padded with NULs; an event of the folder itself has none.
        if (e->len == 0 || (e->mask & IN_Q_OVERFLOW) || name == e->name) changed = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
};

RouterWatch::RouterWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RouterWatch::RouterWatch(RouterWatch&&) noexcept = default;
RouterWatch& RouterWatch::operator=(RouterWatch&&) noexcept = default;
RouterWatch::~RouterWatch() = default;

Result<RouterWatch> RouterWatch::Start(const std::string& endpoint) {
  auto impl = std::make_unique<Impl>();
  impl->fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (impl->fd < 0) return std::unexpected(posix::ErrnoError("inotify_init1", errno));
  std::filesystem::path at = std::filesystem::path(endpoint).lexically_normal();
  impl->name = at.filename().string();
  at = at.parent_path();
  for (int level = 0; level < kMaxLevels; ++level) {
    const std::string folder = at.empty() ? "." : at.string();
    if (::inotify_add_watch(impl->fd, folder.c_str(), kEvents) >= 0)
      return RouterWatch(std::move(impl));
    if ((errno != ENOENT && errno != ENOTDIR) || at.empty() || at == at.root_path()) {
      return std::unexpected(posix::OSError("watch", folder, errno));
    }
    impl->name = at.filename().string();
    at = at.parent_path();
  }
  return Fail("watch " + endpoint + ": no folder on the way to it exists",
              std::make_error_code(std::errc::no_such_file_or_directory));
}

bool RouterWatch::Wait(Clock::time_point deadline) {
  if (impl_->gone) return true;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{impl_->fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<decltype(left)>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // whatever it was, a look at the endpoint tells more
    if (n > 0 && (impl_->drain() || impl_->gone)) return true;
  }
}

}  // namespace rw::platform
