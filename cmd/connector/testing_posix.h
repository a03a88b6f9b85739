// Tests only: the built connector as a child process under conditions that a test sets up before
// it starts (a file-size limit, root's override of file permissions taken away, standard error
// closed or broken, extra environment), what /proc tells about it while it runs (threads, open
// descriptors, resident memory), and a raw loopback client for requests that no well-behaved
// client would send. Used by one test thread at a time.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/testclient.h"
#include "platform/testing.h"
#include "testing/wait.h"

namespace rw::cmd::testing {

namespace fs = std::filesystem;
using platform::testing::Slurp;

// A port that was free a moment ago.
inline std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

enum class StderrKind {
  File,        // a file that the test reads back
  Closed,      // descriptor 2 closed, as for a program started from a desktop
  DiskFull,    // /dev/full: every write fails with ENOSPC
  BrokenPipe,  // a pipe whose reading end is already closed: every write fails with EPIPE
};

struct ChildOptions {
  StderrKind stderrKind = StderrKind::File;
  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored so that a write past it fails (EFBIG) as a write
  // to a full disk does, instead of killing the process. Negative: no limit.
  long long fileSizeLimit = -1;
  // RLIMIT_NOFILE: the most descriptors the child may hold. Negative: the test process's own.
  int openFilesLimit = -1;
  // Runs the child without the capabilities that let root ignore file permissions and immutable
  // flags, so that a read-only folder is read-only for it as for any user.
  bool withoutOverride = false;
  // NAME=value entries added to the environment.
  std::vector<std::string> env;
};

// The capabilities that make a read-only folder writable for root.
inline constexpr int kOverrideCaps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER,
                                        CAP_LINUX_IMMUTABLE};

// Runs argv in a forked child set up by opts. Everything that allocates happens before fork, since
// the test process may have threads.
inline pid_t Spawn(const std::vector<std::string>& argv, const fs::path& stderrFile,
                   const ChildOptions& opts) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& add : opts.env) {
      if (entry.substr(0, entry.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
    }
    if (!replaced) envText.emplace_back(entry);
  }
  envText.insert(envText.end(), opts.env.begin(), opts.env.end());
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const std::string errPath = stderrFile.string();

  int pipeFds[2] = {-1, -1};
  if (opts.stderrKind == StderrKind::BrokenPipe && ::pipe(pipeFds) != 0) return -1;

  const pid_t pid = ::fork();
  if (pid != 0) {
    if (pipeFds[0] >= 0) {
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
    }
    return pid;
  }
  switch (opts.stderrKind) {
    case StderrKind::File:
      ::dup2(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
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
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && ::geteuid() == 0) ::_exit(126);
    }
  }
  ::execve(argp[0], argp.data(), envp.data());
  ::_exit(127);
}

// The exit status of pid, or -1 when it has not ended within the time limit.
inline int WaitFor(pid_t pid, int seconds) {
  int status = -1;
  rw::testing::WaitUntil(
      [&] {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) != pid) return false;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      std::chrono::seconds(seconds));
  return status;
}

// Whether a child run with opts is refused writing into folder: false on a machine where the
// child keeps the power to write anyway (no capability to give up, or a file system that ignores
// modes), where a test that relies on it can only be skipped.
inline bool FolderReadOnlyFor(const fs::path& folder, const ChildOptions& opts) {
  const fs::path probe = folder / ".probe";
  // Status 3 tells a refused write from a child that could not even be set up (126).
  const pid_t pid =
      Spawn({"/bin/sh", "-c", "echo x 2>/dev/null > \"$0\" || exit 3", probe.string()}, "/dev/null",
            opts);
  const int status = WaitFor(pid, 10);
  std::error_code ec;
  const bool wrote = fs::exists(probe, ec);
  fs::remove(probe, ec);
  return status == 3 && !wrote;
}

// The connector as a child process, killed on destruction when it is still running.
class Connector {
 public:
  Connector(const std::vector<std::string>& args, fs::path stderrFile, ChildOptions opts = {})
      : stderr_(std::move(stderrFile)) {
    std::vector<std::string> argv{RINGWARD_CONNECTOR};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = Spawn(argv, stderr_, opts);
  }
  ~Connector() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  pid_t Pid() const { return pid_; }
  // The exit status, or -1 when it has not ended within the time limit.
  int Wait(int seconds = 30) {
    if (status_ < 0) status_ = WaitFor(pid_, seconds);
    return status_;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Asks for a stop with SIGTERM and returns the exit status.
  int Stop() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  bool Running() {
    if (status_ >= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }
  std::string Stderr() const { return Slurp(stderr_); }

  // Waits until the server answers "/hello"; false when the process ended first.
  bool AwaitServing(std::uint16_t port) {
    bool serving = false;
    rw::testing::WaitUntil([&] {
      try {
        serving = http::testing::Fetch(port, "OPTIONS", "/hello").status == 204;
      } catch (const std::exception&) {
      }
      return serving || !Running();
    });
    return serving;
  }
  // Waits until the process listens on port, without connecting to it; false when it ended first.
  // Until a first client comes, the process holds only what it keeps while idle.
  bool AwaitListening(std::uint16_t port) {
    return rw::testing::WaitUntil([&] { return Listening(port) || !Running(); }) && Running();
  }
  // Whether one of the process's sockets listens on port: its socket descriptors, looked up in the
  // kernel's tables of TCP sockets.
  bool Listening(std::uint16_t port) const {
    std::vector<std::string> inodes;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::string target = fs::read_symlink(it->path(), ec).string();
      if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
    }
    char local[16];
    std::snprintf(local, sizeof local, ":%04X", port);
    for (const char* table : {"tcp", "tcp6"}) {
      std::istringstream in(Slurp("/proc/" + std::to_string(pid_) + "/net/" + table));
      std::string line;
      std::getline(in, line);  // the column names
      while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string sl, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> sl >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (state == "0A" && address.ends_with(local) &&
            std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
          return true;
        }
      }
    }
    return false;
  }

  // What /proc says of the running process.
  int Threads() const { return countEntries("task"); }
  int OpenFiles() const { return countEntries("fd"); }
  // Processor time used so far, user and system, in clock ticks.
  long CPUTicks() const {
    const std::string stat = Slurp("/proc/" + std::to_string(pid_) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }
  long ResidentKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  int countEntries(const char* sub) const {
    std::error_code ec;
    int n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/" + sub, ec), end;
         !ec && it != end; it.increment(ec)) {
      ++n;
    }
    return ec ? -1 : n;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  fs::path stderr_;
};

// Polls read until it gives a value no greater than target, for at most the given time; returns
// the last value read.
inline int SettlesTo(const std::function<int()>& read, int target, int seconds = 20) {
  int v = 0;
  rw::testing::WaitUntil([&] { return (v = read()) <= target; }, std::chrono::seconds(seconds));
  return v;
}

// Polls read until it gives a value no less than target, for at most the given time; returns the
// last value read.
inline int RisesTo(const std::function<int()>& read, int target, int seconds = 20) {
  return -SettlesTo([&] { return -read(); }, -target, seconds);
}

// A loopback TCP client that sends bytes exactly as given and reads whatever comes back, each
// under a time limit.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends all of data; false when the peer stops taking it within the time limit or has gone.
  bool Send(std::string_view data, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!data.empty()) {
      if (!await(POLLOUT, deadline)) return false;
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Sends as much of data as the connection takes at once without waiting; returns the count.
  std::size_t SendWhatFits(std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n =
          ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }
  // Reads until the peer closes, or until the time limit.
  std::string ReadToClose(int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string out;
    char buf[16384];
    while (await(POLLIN, deadline)) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  bool await(short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return true;
      if (r == 0 || errno != EINTR) return false;
    }
  }

  int fd_ = -1;
};

// The status code of the first reply in raw bytes, or 0 when there is none.
inline int StatusOf(std::string_view reply) {
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
  return std::atoi(std::string(reply.substr(9, 3)).c_str());
}

// The secret of a configuration file, which every start writes.
inline std::string SecretOf(const fs::path& configFile) {
  const std::string file = Slurp(configFile);
  const auto at = file.find("\"secret\": \"");
  if (at == std::string::npos) return "";
  const auto start = at + 11;
  return file.substr(start, file.find('"', start) - start);
}

// A temporary folder for one test (the configuration folder, standard error, stand-in programs),
// with XDG_CONFIG_HOME (and XDG_CONFIG_DIRS) pointing inside it so that nothing reaches the user's
// own configuration (nor reads the machine's).
class Workspace {
 public:
  explicit Workspace(const std::string& name) : dir_(name) {
    ::setenv("XDG_CONFIG_HOME", (dir_.root() / "xdg").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir_.root() / "etc").c_str(), 1);  // no administrator's file
    port_ = FreePort();
    listen_ = "127.0.0.1:" + std::to_string(port_);
  }
  const fs::path& Root() const { return dir_.root(); }
  fs::path ConfigDir() const { return dir_.root() / "cfg"; }
  fs::path ConfigFile() const { return ConfigDir() / "config.json"; }
  fs::path LogFile() const { return ConfigDir() / "connector.log"; }
  fs::path StderrFile() const { return dir_.root() / "stderr.txt"; }
  std::uint16_t Port() const { return port_; }
  const std::string& Listen() const { return listen_; }
  void WriteConfig(const std::string& text) const {
    fs::create_directories(ConfigDir());
    std::ofstream(ConfigFile(), std::ios::binary) << text;
  }
  // Files other than config.json and connector.log in the configuration folder: what an
  // interrupted save would leave behind.
  std::vector<std::string> Strays() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ConfigDir(), ec)) {
      const auto name = e.path().filename().string();
      if (name != "config.json" && name != "connector.log") out.push_back(name);
    }
    return out;
  }
  // The "Authorization" header that the configuration API asks for, once a start has written the
  // configuration file.
  std::pair<std::string, std::string> Key() const {
    return {"Authorization", "Bearer " + SecretOf(ConfigFile())};
  }
  std::vector<std::string> Args() const {
    return {"-config", ConfigFile().string(), "-listen", listen_};
  }

 private:
  platform::testing::RecorderDir dir_;
  std::uint16_t port_ = 0;
  std::string listen_;
};

// Every line of a log text that is not one whole record: "time=" and a well-formed RFC 3339 time
// with milliseconds, then " level=". Bytes that no record may hold raw (NUL) count as breaking it.
inline std::vector<std::string> MalformedLines(const std::string& log) {
  std::vector<std::string> bad;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    const bool unterminated = end == std::string::npos;
    if (unterminated) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    start = end + 1;
    const auto digits = [&](std::size_t from, std::size_t n) {
      if (line.size() < from + n) return false;
      for (std::size_t i = from; i < from + n; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
      }
      return true;
    };
    // time=2026-07-07T08:50:46.123Z or ...123+02:00
    bool ok = !unterminated && line.starts_with("time=") && digits(5, 4) && line.size() > 29 &&
              line[9] == '-' && digits(10, 2) && line[12] == '-' && digits(13, 2) &&
              line[15] == 'T' && digits(16, 2) && line[18] == ':' && digits(19, 2) &&
              line[21] == ':' && digits(22, 2) && line[24] == '.' && digits(25, 3) &&
              line.find('\0') == std::string_view::npos;
    if (ok) {
      const std::string_view rest = line.substr(28);
      ok =
          rest.starts_with("Z level=") || (rest.size() > 14 && (rest[0] == '+' || rest[0] == '-') &&
                                           rest.substr(6, 7) == " level=");
    }
    if (!ok) bad.emplace_back(line);
  }
  return bad;
}

}  // namespace rw::cmd::testing
