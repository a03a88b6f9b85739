// Files and folders on POSIX systems. Errors read "<operation> <path>: <reason>", the reason being
// the system's text for errno, and carry errno in the generic category.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/posix_io.h"

namespace rw::platform {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> fail(std::string_view op, const fs::path& path, int err) {
  return std::unexpected(posix::OSError(op, path, err));
}

using posix::OpenRetrying;
using posix::WriteAll;

// Closes fd on every way out of a scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (!fs::path(xdg).is_absolute()) return Fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return (fs::path(home) / ".config").string();
}

std::vector<std::string> MachineConfigDirs(std::string_view posixName, std::string_view) {
  const char* env = std::getenv("XDG_CONFIG_DIRS");
  const std::string_view list = env && *env ? env : "/etc/xdg";
  std::vector<std::string> dirs;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    const fs::path dir(list.substr(start, end - start));
    // Relative entries are not allowed there, and an empty one names nothing.
    if (dir.is_absolute()) dirs.push_back((dir / posixName).lexically_normal().string());
    start = end + 1;
  }
  return dirs;
}

Result<> MakeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail("mkdir", dir, ENOTDIR);
  }
  fs::path parent = dir.parent_path();
  if (parent != dir) {
    if (auto made = MakeDirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Made meanwhile by someone else, or "a/b/." after "a/b": fine as long as it is a folder.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail("mkdir", dir, err);
  }
  return {};
}

Result<std::string> ReadFile(const fs::path& path, std::size_t max) {
  // Non-blocking, so that opening a FIFO with no writer returns at once; it is refused below.
  int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail("open", path, errno);
  FdCloser closer(fd);

  struct stat st;
  if (::fstat(fd, &st) != 0) return fail("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return fail("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return Fail("read " + path.string() + ": not a regular file",
                std::make_error_code(std::errc::invalid_argument));
  }
  const auto tooLarge = [&] {
    return Fail("read " + path.string() + ": larger than " + std::to_string(max) + " bytes",
                std::make_error_code(std::errc::file_too_large));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max) return tooLarge();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read", path, errno);
    }
    if (n == 0) return data;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > max - data.size()) return tooLarge();
    data.append(buf, static_cast<std::size_t>(n));
  }
}

Result<> CheckWritable(const fs::path& path) {
  int fd = OpenRetrying(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == ENOENT) return {};
  return fail("open", path, errno);
}

Result<> MakePrivate(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail("stat", path, errno);
  if ((st.st_mode & 07777) == 0600) return {};
  if (::chmod(path.c_str(), 0600) != 0) return fail("chmod", path, errno);
  return {};
}

Result<> RenameOver(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail("rename", from, errno);
  return {};
}

Result<> WriteFileAtomic(const fs::path& path, std::string_view data) {
  // A link is followed, as writing in place would: the file it names is replaced, the link stays.
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    if (fs::path real = fs::canonical(path, ec); !ec) target = real;
  }

  // An existing file must accept writing (not read-only, not a folder, not locked), else it stays
  // as it is. O_NONBLOCK keeps a FIFO without a reader from hanging here.
  int existing = OpenRetrying(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (existing >= 0) {
    ::close(existing);
  } else if (errno != ENOENT) {
    return fail("open", path, errno);
  }

  fs::path dir = target.parent_path();
  std::string name = ".";
  name += target.filename().string();
  name += ".tmp-XXXXXX";
  std::string temp = ((dir.empty() ? fs::path(".") : dir) / name).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail("open", path, errno);

  auto abandon = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(op, path, err);
  };
  if (int err = WriteAll(fd, data); err != 0) return abandon("write", err);
  if (::fsync(fd) != 0) return abandon("sync", errno);
  int closed = ::close(std::exchange(fd, -1));
  if (closed != 0 && errno != EINTR) return abandon("close", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon("rename", errno);

  // Make the rename itself durable. The data is already safe and the new name in place, so a
  // folder that cannot be synced (some file systems refuse) is not an error.
  int dirfd = OpenRetrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  return {};
}

}  // namespace rw::platform
