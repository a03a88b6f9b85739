#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "platform/posix_io.h"

namespace rw::platform {
namespace {

class FdSink final : public Sink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  bool Write(std::string_view data) override { return posix::WriteAll(fd_, data) == 0; }

 private:
  int fd_;
  bool owned_;
};

// Standard error that was closed when the sink was made is never written to: its number may later
// be handed to a file or a socket of the program's own.
class ClosedSink final : public Sink {
 public:
  bool Write(std::string_view) override { return false; }
};

}  // namespace

std::unique_ptr<Sink> StderrSink() {
  if (::fcntl(STDERR_FILENO, F_GETFD) == -1 && errno == EBADF) {
    return std::make_unique<ClosedSink>();
  }
  return std::make_unique<FdSink>(STDERR_FILENO, false);
}

std::unique_ptr<Sink> StdoutSink() {
  if (::fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF) {
    return std::make_unique<ClosedSink>();
  }
  return std::make_unique<FdSink>(STDOUT_FILENO, false);
}

Result<AppendFile> OpenAppend(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO without a reader cannot hold start-up; refused below.
  int fd = posix::OpenRetrying(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  const auto notRegular = [&] {
    return Fail("open " + path.string() + ": not a regular file",
                std::make_error_code(std::errc::invalid_argument));
  };
  if (fd < 0 && errno == ENXIO) return notRegular();  // a FIFO that nobody reads
  if (fd < 0) return std::unexpected(posix::OSError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(posix::OSError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return notRegular();
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A log made by an earlier version, or by hand, may be readable by others.
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  // Started with standard input, output or error closed, the file could get one of their numbers;
  // move it out of the way so that writes meant for standard error never land in it.
  if (fd <= STDERR_FILENO) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved >= 0) {
      ::close(fd);
      fd = moved;
    }
  }
  return AppendFile{std::make_unique<FdSink>(fd, true), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace rw::platform
