#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"

namespace rw::platform {
namespace {

// Writes all of data to fd, going on after partial writes and interruptions. False on any error
// (a closed descriptor included) or when the descriptor accepts nothing.
bool WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

class FdSink final : public Sink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  bool Write(std::string_view data) override { return WriteAll(fd_, data); }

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

// "open PATH: permission denied": the operation, the path and the system's text, its first letter
// in lower case.
Error OpenError(const std::filesystem::path& path, int err) {
  std::error_code code(err, std::generic_category());
  std::string text = code.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error("open " + path.string() + ": " + text, code);
}

}  // namespace

std::unique_ptr<Sink> StderrSink() {
  if (::fcntl(STDERR_FILENO, F_GETFD) == -1 && errno == EBADF) {
    return std::make_unique<ClosedSink>();
  }
  return std::make_unique<FdSink>(STDERR_FILENO, false);
}

Result<std::unique_ptr<Sink>> OpenAppend(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(OpenError(path, errno));
  }
  // Started with standard input, output or error closed, the file could get one of their numbers;
  // move it out of the way so that writes meant for standard error never land in it.
  if (fd <= STDERR_FILENO) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved >= 0) {
      ::close(fd);
      fd = moved;
    }
  }
  return std::make_unique<FdSink>(fd, true);
}

}  // namespace rw::platform
