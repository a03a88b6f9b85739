#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "testing/connector.h"
#include "testing/files.h"
#include "testing/wait.h"

namespace rw::testing {
namespace {

namespace fs = std::filesystem;

std::string procPath(int pid, std::string_view sub) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(sub);
}

// The entries of a folder of /proc/<pid>, or -1 when it cannot be read.
int countEntries(int pid, std::string_view sub) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(procPath(pid, sub), ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// A field of /proc/<pid>/status counted in KiB ("VmRSS:"), or -1.
long statusKiB(int pid, std::string_view field) {
  std::ifstream in(procPath(pid, "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace

bool Connector::AwaitStoppable() const {
  return Running();
}

bool Connector::RequestStop() const {
  return Id() > 0 && ::kill(Id(), SIGTERM) == 0;
}

bool Connector::HasVisibleWindow() const {
  ADD_FAILURE() << "Connector::HasVisibleWindow looks at Windows windows";
  return false;
}

void Connector::Signal(int sig) const {
  if (Id() > 0) ::kill(Id(), sig);
}

bool Connector::AwaitListening(std::uint16_t port) const {
  return WaitUntil([&] { return Listening(port) || !Running(); }) && Running();
}

// Its socket descriptors, looked up in the kernel's tables of TCP sockets.
bool Connector::Listening(std::uint16_t port) const {
  std::vector<std::string> inodes;
  std::error_code ec;
  for (fs::directory_iterator it(procPath(Id(), "fd"), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string target = fs::read_symlink(it->path(), ec).string();
    if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
  }
  char local[16];
  std::snprintf(local, sizeof local, ":%04X", port);
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::istringstream in(Slurp(procPath(Id(), table)));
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

int Connector::Threads() const {
  return countEntries(Id(), "task");
}

int Connector::OpenFiles() const {
  return countEntries(Id(), "fd");
}

long Connector::CPUTicks() const {
  const std::string stat = Slurp(procPath(Id(), "stat"));
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

long Connector::ResidentKiB() const {
  return statusKiB(Id(), "VmRSS:");
}

long Connector::PeakResidentKiB() const {
  return statusKiB(Id(), "VmHWM:");
}

bool Connector::Holds(std::string_view target) const {
  std::error_code ec;
  for (fs::directory_iterator it(procPath(Id(), "fd"), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (fs::read_symlink(it->path(), ec).string() == target) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> Connector::ThreadsDueWithin(
    std::chrono::milliseconds limit) const {
#if defined(__linux__) && defined(__x86_64__)
  // A thread blocked in a system call shows its number and arguments; one that runs, "running".
  // The waits that the connector's threads make, by their numbers on x86-64, and whether each
  // has a time limit shorter than limit: a time in milliseconds, or a pointer to one (0: none).
  const auto due = [&](long nr, const std::vector<std::uint64_t>& a) {
    const auto shorter = [&](std::uint64_t ms) {
      const int t = static_cast<int>(ms);
      return t >= 0 && t < limit.count();
    };
    switch (nr) {
      case 7:  // poll(fds, n, ms)
        return shorter(a[2]);
      case 232:  // epoll_wait(fd, events, n, ms)
      case 281:  // epoll_pwait
        return shorter(a[3]);
      case 128:  // rt_sigtimedwait(set, info, timeout)
      case 271:  // ppoll(fds, n, timeout, set)
        return a[2] != 0;
      case 202:  // futex(addr, op, value, timeout)
        return a[3] != 0;
      case 0:    // read
      case 43:   // accept
      case 45:   // recvfrom
      case 47:   // recvmsg
      case 61:   // wait4
      case 288:  // accept4
        return false;
      default:  // sleeps among them
        return true;
    }
  };
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(procPath(Id(), "task"), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "syscall");
    std::string line;
    if (!std::getline(in, line)) {
      // Gone meanwhile, or not ours to see.
      if (fs::exists(it->path())) return std::nullopt;
      continue;
    }
    // "running", or the number and six arguments (-1 and fewer outside a system call).
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    const long nr = first == "running" ? -1 : std::stol(first);
    std::vector<std::uint64_t> args;
    for (std::string word; nr >= 0 && args.size() < 6 && fields >> word;) {
      args.push_back(std::stoull(word, nullptr, 16));
    }
    if (nr < 0 || args.size() < 6 || due(nr, args)) {
      out.push_back(it->path().filename().string() + ": " + line);
    }
  }
  if (ec) return std::nullopt;
  return out;
#else
  (void)limit;
  return std::nullopt;
#endif
}

}  // namespace rw::testing
