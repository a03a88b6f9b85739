// Starting programs on POSIX systems with posix_spawn: no fork of the whole process, standard
// streams on /dev/null, the working folder set in the child, and every other descriptor closed so
// that a launched program never holds the connector's sockets or files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/posix_io.h"
#include "platform/process.h"
#include "platform/start_error.h"

extern char** environ;

namespace rw::platform {
namespace {

// The reason, followed by errno's when there is one.
Error startError(std::string_view program, std::string_view reason, int err = 0) {
  if (err == 0) return StartError(program, reason);
  return StartError(program, std::string(reason) + posix::ErrnoText(err),
                    std::error_code(err, std::generic_category()));
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A program name without a folder part is looked for in the absolute folders of PATH, in order.
// Empty and relative entries would stand for the current folder, which is never searched.
Result<std::string> lookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::unexpected(startError(name, "executable file not found in PATH"));
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the errno of the step that failed.
  int Prepare(const std::string& dir) {
    for (int fd = 0; fd <= 2; ++fd) {
      int err = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null",
                                                   fd == 0 ? O_RDONLY : O_WRONLY, 0);
      if (err != 0) return err;
    }
    if (int err = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3); err != 0) return err;
    if (!dir.empty()) {
      if (int err = ::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()); err != 0)
        return err;
    }
    // The connector blocks its stop signals in every thread and ignores SIGPIPE; a launched
    // program starts with the usual dispositions and an empty mask.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    if (int err = ::posix_spawnattr_setsigmask(&attr_, &none); err != 0) return err;
    if (int err = ::posix_spawnattr_setsigdefault(&attr_, &defaults); err != 0) return err;
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

Result<Process> StartProcess(const std::string& program, std::span<const std::string> args,
                             const std::string& dir) {
  if (program.empty()) return std::unexpected(startError(program, "empty program name"));
  if (!dir.empty()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      int err = errno;
      return std::unexpected(startError(program, "working folder " + InQuotes(dir) + ": ", err));
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(
          startError(program, "working folder " + InQuotes(dir) + ": ", ENOTDIR));
    }
  }

  std::string resolved = program;
  if (program.find('/') == std::string::npos) {
    auto found = lookPath(program);
    if (!found) return std::unexpected(found.error());
    resolved = *found;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int err = setup.Prepare(dir); err != 0) return std::unexpected(startError(program, "", err));
  pid_t pid = 0;
  int err =
      ::posix_spawn(&pid, resolved.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (err != 0) return std::unexpected(startError(program, "", err));
  return Process{pid, 0};
}

bool ProcessEnded(std::uint32_t id) {
  const auto pid = static_cast<pid_t>(id);
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A zombie, or one in its exit (PF_EXITING among the flags, set before its descriptors close).
  const int fd = ::open(("/proc/" + std::to_string(id) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // it exists, and a /proc of another PID namespace cannot say more
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
  std::vector<std::string_view> fields;
  for (std::size_t at = close + 1; at < stat.size() && fields.size() < 7;) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const std::size_t end = std::min(stat.find(' ', at), stat.size());
    if (end > at) fields.push_back(stat.substr(at, end - at));
    at = end;
  }
  if (fields.size() < 7) return false;
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return true;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  return (std::strtoul(std::string(fields[6]).c_str(), nullptr, 10) & kExiting) != 0;
}

Exit Wait(Process p) {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(p.id), &status, 0) < 0) {
    if (errno != EINTR) return {};  // not this process's child: nothing to tell
  }
  if (WIFSIGNALED(status)) return {.signaled = true, .code = WTERMSIG(status)};
  return {.code = WEXITSTATUS(status)};
}

Result<> OpenURL(const std::string& url, std::function<void(Exit)> ended) {
  const std::string args[] = {url};
  auto started = StartProcess("xdg-open", args, "");
  if (!started) return std::unexpected(started.error());
  Reap(*started, std::move(ended));
  return {};
}

}  // namespace rw::platform
