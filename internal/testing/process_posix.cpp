/*
 * Starts children with fork and execve and follows them with waitpid. spawn lays out environment
 * and arguments in the parent, then the child sets its standard error, limits and capabilities
 * before it becomes the program. Start wraps the id in an owned Process; Wait polls for its end
 * and keeps the status, on which Kill relies to leave an already reaped id alone. The calls that
 * need Windows handles report a test failure and return something empty.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/process.h"
#include "testing/wait.h"

namespace rw::testing {
namespace {

// The capabilities that make a read-only folder writable for root.
constexpr int kOverrideCaps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER,
                                 CAP_LINUX_IMMUTABLE};

// Runs argv in a forked child set up by opts. Everything that allocates happens before fork, since
// the test process may have threads.
pid_t spawn(const std::vector<std::string>& argv, const ChildOptions& opts) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& add : opts.env) {
      // Compares the names with their "=", so that adding "A=2" replaces "A=1" but leaves "AB=1"
      // alone.
      if (entry.substr(0, entry.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
    }
    if (!replaced) envText.emplace_back(entry);
  }
  envText.insert(envText.end(), opts.env.begin(), opts.env.end());
  std::vector<char*> envp;
  // Pointers are taken only after the last insertion, since a growing vector moves its strings.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A copy of its own, because execve wants pointers to non-const characters.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const std::string errPath = opts.stderrFile.string();

  int pipeFds[2] = {-1, -1};
  if (opts.stderrKind == StderrKind::BrokenPipe && ::pipe(pipeFds) != 0) return -1;

  const pid_t pid = ::fork();
  if (pid != 0) {
    // The parent gives up both ends; a reading end left open here would keep the child's writes
    // from failing with EPIPE.
    if (pipeFds[0] >= 0) {
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
    }
    return pid;
  }
  switch (opts.stderrKind) {
    case StderrKind::File:
      if (errPath.empty()) {
        ::close(2);
      } else {
        ::dup2(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      }
      break;
    case StderrKind::Closed:
      ::close(2);
      break;
    case StderrKind::DiskFull:
      ::dup2(::open("/dev/full", O_WRONLY), 2);
      break;
    case StderrKind::BrokenPipe:
      ::close(pipeFds[0]);
      ::dup2(pipeFds[1], 2);
      ::close(pipeFds[1]);
      break;
  }
  if (opts.fileSizeLimit >= 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // an ignored signal stays ignored across exec
    const rlimit lim{static_cast<rlim_t>(opts.fileSizeLimit),
                     static_cast<rlim_t>(opts.fileSizeLimit)};
    // _exit skips the exit handlers and stream buffers copied from the test process. Status 126
    // marks a setup that failed, 127 a program that could not be executed.
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
  }
  if (opts.openFilesLimit >= 0) {
    const rlimit lim{static_cast<rlim_t>(opts.openFilesLimit),
                     static_cast<rlim_t>(opts.openFilesLimit)};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
  }
  if (opts.withoutOverride) {
    // Root keeps at exec only the capabilities left in the bounding set.
    for (int cap : kOverrideCaps) {
      // Only root must succeed here; for another user the refusal is let pass.
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && ::geteuid() == 0) ::_exit(126);
    }
  }
  ::execve(argp[0], argp.data(), envp.data());
  ::_exit(127);
}

}  // namespace

int CurrentProcessId() {
  return static_cast<int>(::getpid());
}

Process Process::Start(const std::vector<std::string>& argv, const ChildOptions& opts) {
  Process p;
  if (opts.suspended || opts.token) {
    ADD_FAILURE() << "Process::Start: an option that only Windows children have";
    return p;
  }
  const pid_t pid = spawn(argv, opts);
  if (pid <= 0) {
    ADD_FAILURE() << "cannot start " << (argv.empty() ? "" : argv[0]);
    return p;
  }
  p.id_ = pid;
  p.owned_ = true;
  // Other kinds leave stderr_ empty, and Stderr() then returns "".
  if (opts.stderrKind == StderrKind::File) p.stderr_ = opts.stderrFile;
  return p;
}

Process Process::StartCommandLine(std::string_view line, const ChildOptions& opts) {
  // The process held, and so its id and status, is that of the shell.
  return Start({"/bin/sh", "-c", std::string(line)}, opts);
}

Process Process::Adopt(void*) {
  ADD_FAILURE() << "Process::Adopt takes a Windows process handle";
  return {};
}

std::vector<Process> Process::Children(std::string_view) const {
  ADD_FAILURE() << "Process::Children lists Windows processes";
  return {};
}

std::vector<Process> Process::FindRunning(
    const std::function<bool(const std::filesystem::path&)>&) {
  ADD_FAILURE() << "Process::FindRunning lists Windows processes";
  return {};
}

std::filesystem::path Process::Program() const {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(id_) + "/exe", ec);
  return ec ? std::filesystem::path() : p;
}

int Process::Wait(std::chrono::milliseconds limit) const {
  // waitpid hands out a child's status only once, so a known status is answered from status_.
  if (status_ >= 0 || id_ <= 0) return status_;
  WaitUntil(
      [&] {
        int st = 0;
        if (::waitpid(id_, &st, WNOHANG) != id_) return false;
        // A child ended by SIGKILL (9) gives 128 + 9 = 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      limit);
  return status_;
}

void Process::Kill() {
  // Once the child is reaped, the system may give its id to another process, which must not get
  // the signal.
  if (id_ <= 0 || status_ >= 0) return;
  ::kill(id_, SIGKILL);
  // Also reaps the child, so that it does not stay behind as a zombie.
  Wait();
}

void Process::release() {
  if (owned_) Kill();
  id_ = 0;
  owned_ = false;
}

}  // namespace rw::testing
