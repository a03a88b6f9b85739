/*
 * Tells whether the running program has been replaced by comparing the device and inode of the
 * running file with those of the file now at its path. The restart puts the extra variables into
 * this process's own environment and lets the kept descriptors through exec. When exec comes back,
 * the descriptors are closed on exec again and those variables are removed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix_io.h"
#include "platform/program.h"

namespace rw::platform {

Result<ProgramFile> ThisProgram() {
  // The kernel's own link: the file that runs, " (deleted)" after its path once it has been
  // removed or replaced there.
  std::string link(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", link.data(), link.size());
  if (n < 0) return std::unexpected(posix::OSError("readlink", "/proc/self/exe", errno));
  link.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  ProgramFile p;
  p.path = link;
  struct stat running {
  }, installed{};
  // Following this link reaches the running file's inode even after its name is gone.
  if (::stat("/proc/self/exe", &running) != 0) {
    return std::unexpected(posix::OSError("stat", "/proc/self/exe", errno));
  }
  // The suffix is cut only when nothing exists under the full name, so a program really named that
  // way keeps its path. After an upgrade, "/opt/x (deleted)" becomes "/opt/x", where the next stat
  // finds the new file.
  if (::stat(p.path.c_str(), &installed) != 0 && link.ends_with(kDeleted)) {
    p.path.resize(p.path.size() - kDeleted.size());
  }
  if (::stat(p.path.c_str(), &installed) != 0) {
    p.replaced = true;
    p.gone = true;
    return p;
  }
  p.replaced = installed.st_dev != running.st_dev || installed.st_ino != running.st_ino;
  return p;
}

Result<std::uint32_t> RestartInto(const std::string& path, std::span<const std::string> args,
                                  const Environment& extra, std::span<const std::uintptr_t> keep) {
  for (const auto& [name, value] : extra) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      return std::unexpected(posix::OSError("setenv", name, errno));
    }
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto closeOnExec = [&](bool on) {
    for (const auto handle : keep) {
      const int fd = static_cast<int>(handle);
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC);
    }
  };
  closeOnExec(false);
  ::execv(path.c_str(), argv.data());
  // Saved first, because the fcntl calls below may overwrite errno.
  const int err = errno;
  // Still this program: what it keeps is again its own alone.
  closeOnExec(true);
  for (const auto& [name, value] : extra) ::unsetenv(name.c_str());
  return std::unexpected(posix::OSError("exec", path, err));
}

}  // namespace rw::platform
