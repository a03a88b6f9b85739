// The machine's router with real users: throw-away accounts made and removed here, a router
// running as root with its endpoint in a root-owned folder of the test's, and a connector per user
// started as that user. Needs root (CI runs as root); skipped elsewhere.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/handover.h"
#include "router/protocol.h"
#include "router/router.h"
#include "testing/root.h"
#include "testing_posix.h"

namespace rw::cmd::testing {
namespace {

using namespace std::chrono_literals;

// A throw-away account, removed again with the test.
class User {
 public:
  explicit User(const std::string& tag) {
    name_ = "rw" + tag + std::to_string(::getpid() % 100000);
    const std::string add =
        "/usr/sbin/useradd --system --no-create-home --shell /usr/sbin/nologin " + name_;
    if (std::system(add.c_str()) != 0) return;
    if (const passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~User() {
    if (uid_ != 0) std::system(("/usr/sbin/userdel " + name_ + " 2>/dev/null").c_str());
  }
  bool Made() const { return uid_ != 0; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }
  // The words that run a program as this user.
  std::vector<std::string> As() const {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
            "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
  }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// In a child just forked: becomes uid and gid with no other group, with calls that are safe after
// fork in a threaded process; false when the system refused.
bool BecomeAfterFork(uid_t uid, gid_t gid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// 127.0.0.1:port.
sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The raw reply to request, sent on a fresh connection from a process of user (root: uid 0),
// or "" when none came within 10 s.
std::string FetchAs(uid_t uid, gid_t gid, std::uint16_t port, const std::string& request) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!BecomeAfterFork(uid, gid)) {
      ::_exit(2);
    }
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    if (::write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::_exit(4);
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) {
      if (::write(out[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return reply;
}

int StatusOfReply(const std::string& reply) {
  return reply.size() >= 12 && reply.starts_with("HTTP/1.1 ") ? std::stoi(reply.substr(9, 3)) : 0;
}

std::string Report(const std::string& number) {
  return "GET /call?number=" + number + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// A program of another user after the address: from the start it tries to bind it (SO_REUSEADDR,
// as a server that restarts would) in a tight loop, or once (spin false); once bound, it accepts
// every connection. It writes 'B' to its pipe when it has bound, then 'R' for every connection it
// took. Killed with the test.
class Squatter {
 public:
  Squatter(const User& user, std::uint16_t port, bool spin) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!BecomeAfterFork(user.Uid(), user.Gid())) {
        ::_exit(2);
      }
      sockaddr_in addr = Loopback(port);
      int s = -1;
      for (;;) {
        s = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(s, 64) == 0) {
          break;
        }
        ::close(s);
        if (!spin) ::_exit(1);
      }
      (void)::write(out[1], "B", 1);
      for (int c; (c = ::accept(s, nullptr, nullptr)) >= 0; ::close(c))
        (void)::write(out[1], "R", 1);
      ::_exit(0);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Squatter() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t Pid() const { return pid_; }
  // What it has said so far.
  std::string Said() {
    for (pollfd p{out_, POLLIN, 0}; out_ >= 0 && ::poll(&p, 1, 0) > 0;) {
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      said_.append(buf, static_cast<std::size_t>(n));
    }
    return said_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string said_;
};

class SharedMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = rw::testing::NeedRoot(); !why.empty()) GTEST_SKIP() << why;
    fs::permissions(ws_.Root(), fs::perms(0755));
    endpointDir_ = ws_.Root() / "run";
    fs::create_directories(endpointDir_);
    fs::permissions(endpointDir_, fs::perms(0755));
    endpoint_ = (endpointDir_ / "router.sock").string();
    ws_.SetEnv("RINGWARD_ROUTER_ENDPOINT", endpoint_);
    ASSERT_TRUE(a_.Made() && b_.Made() && c_.Made()) << "useradd failed";
  }

  // A connector of user, with its own folder, configuration and recorder of call numbers.
  struct Desk {
    fs::path dir;
    std::unique_ptr<Connector> child;
    fs::path Calls() const { return dir / "calls.txt"; }
    fs::path Config() const { return dir / "cfg" / "config.json"; }
    std::string Stderr() const { return child ? child->Stderr() : ""; }
  };

  // program: the connector's file to run (the build's own when empty).
  Desk& StartDesk(const User& user, const std::string& name, const fs::path& program = {}) {
    Desk& d = desks_[name];
    d.dir = ws_.Root() / name;
    fs::create_directories(d.dir / "cfg");
    if (!fs::exists(d.Config())) {
      std::ofstream(d.Config()) << R"({"listen": ")" << ws_.Listen() << R"(", "actions": [
        {"name": "rec", "type": "exec", "path": "/bin/sh",
         "args": ["-c", "printf '%s\\n' \"$1\" >> \"$0\"", ")"
                                << d.Calls().string() << R"(", "{number}"]}]})";
    }
    std::system(("chown -R " + std::to_string(user.Uid()) + ":" + std::to_string(user.Gid()) + " " +
                 d.dir.string())
                    .c_str());
    if (program.empty()) {
      d.child =
          std::make_unique<Connector>(std::vector<std::string>{"-config", d.Config().string()},
                                      d.dir / "stderr.txt", ChildOptions{}, user.As());
      return d;
    }
    std::vector<std::string> words = user.As();
    for (const std::string& w : {program.string(), std::string("-config"), d.Config().string()}) {
      words.push_back(w);
    }
    ChildOptions opts;
    opts.stderrFile = d.dir / "stderr.txt";
    d.child = std::make_unique<Connector>(rw::testing::Process::Start(words, opts));
    return d;
  }

  void StartRouter() {
    router_ = std::make_unique<Connector>(
        std::vector<std::string>{"-router", "-listen", ws_.Listen()}, ws_.Root() / "router.txt");
  }

  // Whether a report of user's is taken (once the connector has registered: 503 until then) and
  // reaches that desk's recorder with number, each within 5 s. One report is taken, once.
  bool Reaches(const User& user, const Desk& desk, const std::string& number) {
    const bool taken = rw::testing::WaitUntil(
        [&] {
          return StatusOfReply(FetchAs(user.Uid(), user.Gid(), ws_.Port(), Report(number))) == 204;
        },
        5s);
    return taken &&
           rw::testing::WaitUntil(
               [&] { return Slurp(desk.Calls()).find(number + "\n") != std::string::npos; }, 5s);
  }

  std::string LogOf(const Desk& d) const { return Slurp(d.dir / "cfg" / "connector.log"); }

  // The router as systemd's socket unit starts it: the address and the endpoint made once and kept
  // by the test (as root), passed to every router started, so that what comes while none runs
  // waits for the next one.
  void StartPassedRouter() {
    if (held_[0] < 0) {
      held_[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(held_[0], SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in addr = Loopback(ws_.Port());
      ASSERT_EQ(::bind(held_[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(held_[0], 128), 0);
      held_[1] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un un{};
      un.sun_family = AF_UNIX;
      std::snprintf(un.sun_path, sizeof un.sun_path, "%s", endpoint_.c_str());
      ASSERT_EQ(::bind(held_[1], reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
      fs::permissions(endpoint_, fs::perms(0666));
      ASSERT_EQ(::listen(held_[1], 128), 0);
    }
    // Inherited by this router alone: open across exec only while it starts.
    for (int fd : held_) ::fcntl(fd, F_SETFD, 0);
    const std::string script = "export LISTEN_PID=$$ LISTEN_FDS=2; exec \"$0\" -router -listen " +
                               ws_.Listen() + " 3<&" + std::to_string(held_[0]) + " 4<&" +
                               std::to_string(held_[1]);
    ChildOptions opts;
    opts.stderrFile = ws_.Root() / "router.txt";
    router_ = std::make_unique<Connector>(rw::testing::Process::Start(
        {"/bin/sh", "-c", script, rw::testing::ConnectorProgram().string()}, opts));
    for (int fd : held_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  // The connector run with args as user (root when null), for a question to the router: its exit
  // status and what it printed.
  std::pair<int, std::string> Ask(const User* user, const std::vector<std::string>& args) {
    const fs::path out = ws_.Root() / "answer.txt";
    fs::remove(out);
    std::vector<std::string> words = user ? user->As() : std::vector<std::string>{};
    for (const std::string& w :
         {std::string("/bin/sh"), std::string("-c"),
          std::string("out=$1; shift; exec \"$@\" >\"$out\""), std::string("sh"), out.string(),
          rw::testing::ConnectorProgram().string()}) {
      words.push_back(w);
    }
    words.insert(words.end(), args.begin(), args.end());
    if (user) fs::permissions(ws_.Root(), fs::perms(0777));  // for its answer
    ChildOptions opts;
    opts.stderrFile = ws_.Root() / "ask.err";
    auto child = rw::testing::Process::Start(words, opts);
    const int status = child.Wait(std::chrono::seconds(20));
    if (user) fs::permissions(ws_.Root(), fs::perms(0755));
    return {status, Slurp(out) + Slurp(ws_.Root() / "ask.err")};
  }

  Workspace ws_{"router"};
  User a_{"a"}, b_{"b"}, c_{"c"};
  fs::path endpointDir_;
  std::string endpoint_;
  std::map<std::string, Desk> desks_;
  std::unique_ptr<Connector> router_;
  int held_[2] = {-1, -1};  // the passed router's address and endpoint, kept by the test

  void TearDown() override {
    router_.reset();
    for (int fd : held_) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST_F(SharedMachineTest, EachUsersCallsReachThatUsersConnectorAlone) {
  StartRouter();
  ASSERT_TRUE(rw::testing::WaitUntil([&] { return fs::exists(endpoint_); }, 10s))
      << Slurp(ws_.Root() / "router.txt");
  Desk& deskA = StartDesk(a_, "a");
  Desk& deskB = StartDesk(b_, "b");

  ASSERT_TRUE(Reaches(a_, deskA, "0611111111"))
      << deskA.Stderr() << Slurp(ws_.Root() / "router.txt");
  ASSERT_TRUE(Reaches(b_, deskB, "0622222222")) << deskB.Stderr();
  EXPECT_EQ(Slurp(deskA.Calls()), "0611111111\n") << "nothing of the other user's";
  EXPECT_EQ(Slurp(deskB.Calls()), "0622222222\n");

  // A user without a connector, and root without one: 503 from the router.
  const std::string none = FetchAs(c_.Uid(), c_.Gid(), ws_.Port(), Report("0633333333"));
  EXPECT_EQ(StatusOfReply(none), 503) << none;
  EXPECT_NE(none.find("no connector is running for this user\n"), std::string::npos) << none;

  // The page: each user's own connector, with its own key; the other user's key is refused.
  const std::string keyB = SecretOf(deskB.Config());
  const std::string withKeyB = "GET /api/config HTTP/1.1\r\nHost: " + ws_.Listen() +
                               "\r\nAuthorization: Bearer " + keyB +
                               "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(StatusOfReply(FetchAs(a_.Uid(), a_.Gid(), ws_.Port(), withKeyB)), 401);
  EXPECT_EQ(StatusOfReply(FetchAs(b_.Uid(), b_.Gid(), ws_.Port(), withKeyB)), 200);

  // A second connector of the same user is refused and says why.
  Desk& again = StartDesk(a_, "a2");
  EXPECT_EQ(again.child->Wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(again.Stderr().find("a connector of this user already runs"), std::string::npos)
      << again.Stderr();

  // One connector stopped: its user alone gets 503.
  EXPECT_EQ(deskB.child->Stop(), 0);
  EXPECT_TRUE(rw::testing::WaitUntil(
      [&] {
        return StatusOfReply(FetchAs(b_.Uid(), b_.Gid(), ws_.Port(), Report("0644444444"))) == 503;
      },
      5s));
  EXPECT_TRUE(Reaches(a_, deskA, "0655555555"));

  // The router restarted: the connectors register again on their own.
  Desk& deskB2 = StartDesk(b_, "b");
  ASSERT_TRUE(Reaches(b_, deskB2, "0666666666")) << deskB2.Stderr();
  EXPECT_EQ(router_->Stop(), 0);
  StartRouter();
  EXPECT_TRUE(Reaches(a_, deskA, "0677777777")) << deskA.Stderr();
  EXPECT_TRUE(Reaches(b_, deskB2, "0688888888")) << deskB2.Stderr();
  EXPECT_NE(LogOf(deskA).find("msg=\"router lost\""), std::string::npos);
}

TEST_F(SharedMachineTest, AConnectorThatHeldTheAddressGivesItToTheRouter) {
  fs::remove(endpointDir_);  // the router makes it
  Desk& deskA = StartDesk(a_, "a");
  ASSERT_TRUE(deskA.child->AwaitListening(ws_.Port())) << deskA.Stderr();
  ASSERT_TRUE(Reaches(a_, deskA, "0611111111"));
  // Without a router, another user's report is refused by the connector itself.
  const std::string other = FetchAs(b_.Uid(), b_.Gid(), ws_.Port(), Report("0622222222"));
  EXPECT_EQ(StatusOfReply(other), 403) << other;
  EXPECT_NE(other.find("forbidden: this connector serves another user\n"), std::string::npos);
  EXPECT_EQ(Slurp(deskA.Calls()), "0611111111\n");
  EXPECT_NE(LogOf(deskA).find("msg=\"connection of another user refused\""), std::string::npos);

  // Past its first seconds of looking often, it waits for a router to appear.
  ASSERT_TRUE(
      rw::testing::WaitUntil([&] { return deskA.child->Holds("anon_inode:inotify"); }, 30s));
  StartRouter();
  ASSERT_TRUE(rw::testing::WaitUntil([&] { return fs::exists(endpoint_); }, 10s));
  Desk& deskB = StartDesk(b_, "b");
  EXPECT_TRUE(Reaches(b_, deskB, "0633333333"))
      << deskB.Stderr() << Slurp(ws_.Root() / "router.txt");
  EXPECT_TRUE(Reaches(a_, deskA, "0644444444"));
  EXPECT_FALSE(deskA.child->Listening(ws_.Port())) << "the router holds the address now";
}

TEST_F(SharedMachineTest, AConnectorThatARouterDoesNotTakeAsksAgainUntilItDoes) {
  // A router of the test's own that holds the address, so that a connector that tried to bind it
  // would stop, and answers registrations by a script: turned down in each way a router that is
  // there may turn one down, at the start and after a registration lost, then taken.
  auto endpoint = platform::Endpoint::Create(endpoint_);
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(ws_.Port());
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 16), 0);
  enum class Answer {
    kHangUp,            // before greeting: too many of the user's channels wait already
    kRefuse,            // a refusal for another reason than a running connector
    kHangUpAfterAsked,  // the registration broken off
    kTakeThenGo,        // registered, then the router goes
    kTake,              // registered for good
  };
  const Answer script[] = {Answer::kHangUp,     Answer::kRefuse, Answer::kHangUpAfterAsked,
                           Answer::kTakeThenGo, Answer::kRefuse, Answer::kHangUp,
                           Answer::kTake};
  std::thread router([&] {
    for (Answer answer : script) {
      auto ch = endpoint->Accept();
      if (!ch) return;
      if (answer == Answer::kHangUp) continue;
      if (!ch->WriteLine(router::WriteGreeting(ws_.Listen(), "0.0.1")) || !ch->ReadLine()) return;
      if (answer == Answer::kRefuse) (void)ch->WriteLine(std::string(router::kRefused) + "busy");
      if (answer == Answer::kTakeThenGo) (void)ch->WriteLine(router::kRegistered);
      if (answer != Answer::kTake) continue;
      if (!ch->WriteLine(router::kRegistered)) return;
      // As the router does: every connection to the address, handed over unread.
      for (int s; (s = ::accept4(held, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(s)) {
        (void)ch->SendSocket(s);
      }
    }
  });
  Desk& deskA = StartDesk(a_, "a");
  EXPECT_TRUE(Reaches(a_, deskA, "0611111111")) << deskA.Stderr();
  EXPECT_TRUE(deskA.child->Running());
  const std::string log = LogOf(deskA);
  EXPECT_NE(log.find("msg=\"router lost\""), std::string::npos) << log;
  // Said once for each series of tries, not at every try.
  std::size_t said = 0;
  for (auto at = log.find("not registered with router"); at != std::string::npos;
       at = log.find("not registered with router", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 2u) << log;
  ::shutdown(held, SHUT_RDWR);  // ends the hand-over
  endpoint->Close();
  router.join();
  ::close(held);
}

TEST_F(SharedMachineTest, AnEndpointThatAUserCouldHaveMadeIsNotTrusted) {
  // A socket that answers where the router's would be, in a folder that every user may write to:
  // anyone could have put it there.
  fs::permissions(endpointDir_, fs::perms(0777));
  const int squat = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", endpoint_.c_str());
  ASSERT_EQ(::bind(squat, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(squat, 4), 0);
  Desk& deskA = StartDesk(a_, "a");
  ASSERT_TRUE(Reaches(a_, deskA, "0611111111")) << deskA.Stderr();
  EXPECT_TRUE(deskA.child->Listening(ws_.Port())) << "bound by the connector itself";
  EXPECT_NE(LogOf(deskA).find("msg=\"router endpoint not trusted\""), std::string::npos)
      << LogOf(deskA);
  ::close(squat);
}

TEST_F(SharedMachineTest, NoDescriptorIsLeftBehindAfterManyConnections) {
  StartRouter();
  ASSERT_TRUE(rw::testing::WaitUntil([&] { return fs::exists(endpoint_); }, 10s));
  Desk& deskA = StartDesk(a_, "a");
  ASSERT_TRUE(Reaches(a_, deskA, "0611111111")) << deskA.Stderr();
  const int routerFiles = router_->OpenFiles();
  const int deskFiles = deskA.child->OpenFiles();
  // As the user, through the router, many connections one after the other.
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  int served = 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!BecomeAfterFork(a_.Uid(), a_.Gid())) {
      ::_exit(255);
    }
    int ok = 0;
    for (int i = 0; i < 10000; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(ws_.Port());
      char buf[512];
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::write(s, hello.data(), hello.size()) == static_cast<ssize_t>(hello.size()) &&
          ::read(s, buf, sizeof buf) >= 12 && std::string_view(buf, 12) == "HTTP/1.1 204") {
        ++ok;
      }
      ::close(s);
    }
    ::_exit(ok == 10000 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  served = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_EQ(served, 0) << "every one of 10,000 connections answered 204";
  EXPECT_TRUE(rw::testing::WaitUntil(
      [&] { return router_->OpenFiles() <= routerFiles && deskA.child->OpenFiles() <= deskFiles; },
      10s))
      << "router " << router_->OpenFiles() << " (was " << routerFiles << "), connector "
      << deskA.child->OpenFiles() << " (was " << deskFiles << ")";
}

TEST_F(SharedMachineTest, OneUsersFloodOfConnectionsHoldsAFewDescriptorsAndOthersAreServed) {
  constexpr int kFlood = 3000;
  StartRouter();
  ASSERT_TRUE(rw::testing::WaitUntil([&] { return fs::exists(endpoint_); }, 10s));
  Desk& deskB = StartDesk(b_, "b");
  ASSERT_TRUE(Reaches(b_, deskB, "0611111111")) << deskB.Stderr();
  const int routerFiles = router_->OpenFiles();

  // User a, without a connector, opens kFlood connections and says nothing on them; those the
  // router answers at once are read and counted. Everything the child needs is made before fork.
  std::vector<pollfd> flood(kFlood);
  const std::string_view turnedAway = router::kTooManyWaiting;
  int results[2];
  ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
  const std::uint16_t port = ws_.Port();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Its own descriptor limit, raised while still root; none of the router's.
    const rlimit room{kFlood + 64, kFlood + 64};
    int told[2] = {-1, -1};  // connections made, answered at once; -1: no room for them
    if (::setrlimit(RLIMIT_NOFILE, &room) != 0) {
      ::write(results[1], told, sizeof told);
      ::_exit(0);
    }
    if (!BecomeAfterFork(a_.Uid(), a_.Gid())) {
      ::_exit(2);
    }
    sockaddr_in addr = Loopback(port);
    told[0] = told[1] = 0;
    for (pollfd& p : flood) {
      p = {::socket(AF_INET, SOCK_STREAM, 0), POLLIN, 0};
      if (::connect(p.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++told[0];
    }
    // Until all but those that may wait are answered, or 20 s.
    timespec start, now;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    do {
      if (::poll(flood.data(), flood.size(), 100) < 0) break;
      for (pollfd& p : flood) {
        if (p.fd < 0 || !(p.revents & POLLIN)) continue;
        char buf[1024];
        const ssize_t n = ::read(p.fd, buf, sizeof buf);
        const std::string_view got(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (got.starts_with("HTTP/1.1 503 ") && got.find(turnedAway) != got.npos) ++told[1];
        p.fd = -p.fd - 1;  // read once; kept open
      }
      ::clock_gettime(CLOCK_MONOTONIC, &now);
    } while (told[1] < told[0] - static_cast<int>(router::kMaxWaiting) &&
             now.tv_sec - start.tv_sec < 20);
    if (::write(results[1], told, sizeof told) != sizeof told) ::_exit(3);
    for (;;) ::pause();  // holds every connection until the test lets go
  }
  ::close(results[1]);
  // Lets the flood go, whatever ends the test.
  struct Held {
    pid_t pid;
    int results;
    void letGo() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(results);
      pid = -1;
    }
    ~Held() { letGo(); }
  } held{pid, results[0]};

  // The router's descriptors and threads, looked at all through the flood.
  int peakFiles = 0, peakThreads = 0;
  const auto look = [&] {
    peakFiles = std::max(peakFiles, router_->OpenFiles());
    peakThreads = std::max(peakThreads, router_->Threads());
  };
  int told[2] = {0, 0};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  pollfd heard{results[0], POLLIN, 0};
  while (::poll(&heard, 1, 10) == 0 && std::chrono::steady_clock::now() < deadline) look();
  ASSERT_TRUE(heard.revents != 0 && ::read(results[0], told, sizeof told) == sizeof told)
      << "the flood said nothing within a minute";
  if (told[0] == -1) GTEST_SKIP() << "the flood cannot have " << kFlood << " descriptors";
  look();
  // While the flood is held, the other user's reports go through.
  EXPECT_TRUE(Reaches(b_, deskB, "0622222222")) << deskB.Stderr();
  look();
  held.letGo();

  EXPECT_EQ(told[0], kFlood) << "connections made";
  EXPECT_GE(told[1], kFlood - 100) << "answered 503 at once: all but those that may wait";
  EXPECT_LE(peakFiles, 100) << "the router's descriptors (" << routerFiles << " before)";
  EXPECT_LE(peakThreads, 100) << "the router's threads";
  RecordProperty("router_peak_descriptors", peakFiles);
  RecordProperty("router_peak_threads", peakThreads);
  std::printf("router under a flood of %d connections: at most %d descriptors, %d threads\n",
              kFlood, peakFiles, peakThreads);
  const std::string log = Slurp(ws_.Root() / "router.txt");
  EXPECT_NE(log.find("too many connections of this user waiting; turned away\" user=" +
                     std::to_string(a_.Uid())),
            std::string::npos)
      << log;
  // Once the flood has gone, so have its descriptors.
  EXPECT_TRUE(rw::testing::WaitUntil([&] { return router_->OpenFiles() <= routerFiles; }, 10s))
      << router_->OpenFiles() << " descriptors, " << routerFiles << " before";
}

TEST_F(SharedMachineTest, WhenTheRouterDiesAUsersConnectorHoldsTheAddressNotAnotherUser) {
  StartRouter();
  ASSERT_TRUE(rw::testing::WaitUntil([&] { return fs::exists(endpoint_); }, 10s));
  Desk& deskA = StartDesk(a_, "a");
  Desk& deskB = StartDesk(b_, "b");
  ASSERT_TRUE(Reaches(a_, deskA, "0611111111")) << deskA.Stderr();
  ASSERT_TRUE(Reaches(b_, deskB, "0622222222")) << deskB.Stderr();
  router_->Signal(SIGKILL);
  ASSERT_EQ(router_->Wait(), 128 + SIGKILL);
  ASSERT_TRUE(rw::testing::WaitUntil(
      [&] { return deskA.child->Listening(ws_.Port()) || deskB.child->Listening(ws_.Port()); },
      5s));
  const bool aHolds = deskA.child->Listening(ws_.Port());
  // Another user's program spins on the address from then on.
  Squatter squatter(c_, ws_.Port(), true);
  ASSERT_GT(squatter.Pid(), 0);
  // Every report goes to the connector that holds the address: its own user's taken, the other
  // user's refused unread; none to the squatter.
  for (int i = 0; i < 100; ++i) {
    const User& who = i % 2 == 0 ? a_ : b_;
    const int want = (&who == &a_) == aHolds ? 204 : 403;
    const std::string reply =
        FetchAs(who.Uid(), who.Gid(), ws_.Port(), Report("06000000" + std::to_string(10 + i)));
    ASSERT_EQ(StatusOfReply(reply), want) << i << ": " << reply;
  }
  EXPECT_EQ(squatter.Said(), "") << "the squatter got the address";
  squatter.Stop();

  // The router back: the connector gives the address over, and both users are served again.
  StartRouter();
  EXPECT_TRUE(Reaches(a_, deskA, "0633333333"))
      << deskA.Stderr() << Slurp(ws_.Root() / "router.txt");
  EXPECT_TRUE(Reaches(b_, deskB, "0644444444")) << deskB.Stderr();
  EXPECT_FALSE(deskA.child->Listening(ws_.Port()) || deskB.child->Listening(ws_.Port()));
  EXPECT_NE(LogOf(aHolds ? deskA : deskB).find("msg=\"listening until a router serves\""),
            std::string::npos);
  EXPECT_NE(Slurp(ws_.Root() / "router.txt").find("address taken over from the connector"),
            std::string::npos);
}

TEST_F(SharedMachineTest, ARouterThatCannotBindRegistersNobodyAndNamesTheHolder) {
  Squatter squatter(c_, ws_.Port(), false);
  ASSERT_TRUE(rw::testing::WaitUntil([&] { return squatter.Said() == "B"; }, 10s));
  StartRouter();
  const std::string named =
      "holder_user=" + std::to_string(c_.Uid()) + " holder_pid=" + std::to_string(squatter.Pid());
  ASSERT_TRUE(rw::testing::WaitUntil(
      [&] { return Slurp(ws_.Root() / "router.txt").find(named) != std::string::npos; }, 10s))
      << Slurp(ws_.Root() / "router.txt");
  EXPECT_NE(Slurp(ws_.Root() / "router.txt").find("level=ERROR msg=\"router cannot listen"),
            std::string::npos);
  // A connector is not registered while the router cannot serve it, and says why.
  Desk& deskA = StartDesk(a_, "a");
  ASSERT_TRUE(rw::testing::WaitUntil(
      [&] { return LogOf(deskA).find("does not hold its address yet") != std::string::npos; }, 10s))
      << deskA.Stderr();
  EXPECT_EQ(LogOf(deskA).find("msg=\"registered with router\""), std::string::npos);
  EXPECT_TRUE(deskA.child->Running());
  // The holder gone, the router takes the address and the connector registers.
  squatter.Stop();
  EXPECT_TRUE(Reaches(a_, deskA, "0611111111"))
      << deskA.Stderr() << Slurp(ws_.Root() / "router.txt");
}

TEST_F(SharedMachineTest, TheStatusCommandShowsRootEveryConnectorAndAUserTheirOwn) {
  const auto [none, noneSaid] = Ask(nullptr, {"-router", "-status"});
  EXPECT_EQ(none, 3) << noneSaid;
  EXPECT_NE(noneSaid.find("no router answers at " + endpoint_), std::string::npos) << noneSaid;

  StartRouter();
  ASSERT_TRUE(rw::testing::WaitUntil([&] { return fs::exists(endpoint_); }, 10s));
  Desk& deskA = StartDesk(a_, "a");
  Desk& deskB = StartDesk(b_, "b");
  ASSERT_TRUE(Reaches(a_, deskA, "0611111111")) << deskA.Stderr();
  ASSERT_TRUE(Reaches(b_, deskB, "0622222222")) << deskB.Stderr();
  // A connector of another address looks for the router and leaves, saying why once.
  Desk& deskC = desks_["c"];
  deskC.dir = ws_.Root() / "c";
  fs::create_directories(deskC.dir / "cfg");
  std::ofstream(deskC.Config()) << R"({"listen": "127.0.0.1:)" << FreePort() << R"("})";
  StartDesk(c_, "c");
  EXPECT_EQ(StatusOfReply(FetchAs(c_.Uid(), c_.Gid(), ws_.Port(), Report("0633333333"))), 503);

  // Root: every registered connector, one row each, and the totals.
  const auto rowOf = [](const std::string& said, const User& u, const Desk& d) {
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string user, uid, pid, version, since, handed;
      fields >> user >> uid >> pid >> version >> since >> handed;
      if (uid == std::to_string(u.Uid()) && pid == std::to_string(d.child->Id())) {
        return user + " " + version + " " + handed;
      }
    }
    return std::string();
  };
  std::pair<int, std::string> root;
  ASSERT_TRUE(rw::testing::WaitUntil(
      [&] {
        root = Ask(nullptr, {"-router", "-status"});
        return root.second.find("1 connector left for another address") != std::string::npos;
      },
      10s))
      << root.second;
  EXPECT_EQ(root.first, 0) << root.second;
  EXPECT_TRUE(root.second.starts_with("router " RINGWARD_VERSION ", listening on " + ws_.Listen() +
                                      " since "))
      << root.second;
  EXPECT_NE(root.second.find("\nUSER "), std::string::npos) << root.second;
  const std::string nameA = ::getpwuid(a_.Uid())->pw_name;
  const std::string nameB = ::getpwuid(b_.Uid())->pw_name;
  EXPECT_EQ(rowOf(root.second, a_, deskA), nameA + " " RINGWARD_VERSION " 1") << root.second;
  EXPECT_EQ(rowOf(root.second, b_, deskB), nameB + " " RINGWARD_VERSION " 1") << root.second;
  EXPECT_NE(
      root.second.find("\ntotals: 2 connectors registered, 1 answered 503 (no connector), "
                       "0 refused (too many waiting), 1 connector left for another address\n"),
      std::string::npos)
      << root.second;
  // Said once, however often it looked.
  const std::string logC = LogOf(deskC);
  const std::string other = "level=ERROR msg=\"the machine's router serves another address";
  EXPECT_NE(logC.find(other), std::string::npos) << logC;
  EXPECT_EQ(logC.find(other), logC.rfind(other)) << logC;
  EXPECT_NE(logC.find("router_listen=" + ws_.Listen()), std::string::npos) << logC;

  // A user: their own row and the totals, nobody else's.
  const auto [mine, saidToA] = Ask(&a_, {"-router", "-status"});
  EXPECT_EQ(mine, 0) << saidToA;
  EXPECT_EQ(rowOf(saidToA, a_, deskA), nameA + " " RINGWARD_VERSION " 1") << saidToA;
  EXPECT_EQ(rowOf(saidToA, b_, deskB), "") << saidToA;
  EXPECT_EQ(saidToA.find(nameB), std::string::npos) << saidToA;
  EXPECT_NE(saidToA.find("totals: 2 connectors registered"), std::string::npos) << saidToA;
}

TEST_F(SharedMachineTest, AnAdministratorsStopEndsEveryRegisteredConnectorWell) {
  StartRouter();
  ASSERT_TRUE(rw::testing::WaitUntil([&] { return fs::exists(endpoint_); }, 10s));
  Desk& deskA = StartDesk(a_, "a");
  Desk& deskB = StartDesk(b_, "b");
  ASSERT_TRUE(Reaches(a_, deskA, "0611111111")) << deskA.Stderr();
  ASSERT_TRUE(Reaches(b_, deskB, "0622222222")) << deskB.Stderr();

  const auto [refused, why] = Ask(&a_, {"-router", "-stop-connectors"});
  EXPECT_EQ(refused, 1) << why;
  EXPECT_NE(why.find(router::kNotAdministrator), std::string::npos) << why;
  EXPECT_TRUE(deskA.child->Running() && deskB.child->Running());

  const auto [stopped, said] = Ask(nullptr, {"-router", "-stop-connectors"});
  EXPECT_EQ(stopped, 0) << said;
  EXPECT_EQ(said, std::string(router::kStopped) + "2\n");
  EXPECT_EQ(deskA.child->Wait(10s), 0) << deskA.Stderr();
  EXPECT_EQ(deskB.child->Wait(10s), 0) << deskB.Stderr();
  EXPECT_NE(LogOf(deskA).find("msg=\"stopping: the machine's router asks every connector to stop"),
            std::string::npos)
      << LogOf(deskA);
}

TEST_F(SharedMachineTest, AConnectorWhoseProgramIsReplacedRestartsIntoItAndLosesNoReport) {
  // The connector's program where an upgrade can replace it: a folder of root's.
  const fs::path bin = ws_.Root() / "bin";
  fs::create_directories(bin);
  const fs::path program = bin / "connector";
  fs::copy_file(rw::testing::ConnectorProgram(), program);
  ASSERT_NO_FATAL_FAILURE(StartPassedRouter());
  Desk& deskA = StartDesk(a_, "a", program);
  ASSERT_TRUE(Reaches(a_, deskA, "0611111111"))
      << deskA.Stderr() << Slurp(ws_.Root() / "router.txt");
  const int pid = deskA.child->Id();

  // The user's reports every 20 ms all along, each on a connection of its own.
  std::atomic<bool> probing{true};
  std::mutex mu;
  std::vector<int> replies;
  const auto count = [&] {
    std::lock_guard lock(mu);
    return replies.size();
  };
  std::thread probe([&] {
    for (int i = 0; probing; ++i) {
      const int status = StatusOfReply(
          FetchAs(a_.Uid(), a_.Gid(), ws_.Port(), Report("07" + std::to_string(10000000 + i))));
      {
        std::lock_guard lock(mu);
        replies.push_back(status);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(rw::testing::WaitUntil([&] { return count() >= 5; }, 10s));
  // As a package upgrade does: the new file renamed into place, then the router restarted.
  fs::copy_file(rw::testing::ConnectorProgram(), bin / "connector.new");
  fs::rename(bin / "connector.new", program);
  EXPECT_EQ(router_->Stop(), 0);
  ASSERT_NO_FATAL_FAILURE(StartPassedRouter());
  // Its log says so once, then the new program's start.
  const auto said = [&](const std::string& what) {
    const std::string log = LogOf(deskA);
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  const bool restarted =
      rw::testing::WaitUntil([&] { return said("msg=\"connector started\"") == 2; }, 10s);
  const std::size_t then = count();
  EXPECT_TRUE(rw::testing::WaitUntil([&] { return count() >= then + 10; }, 10s));
  probing = false;
  probe.join();
  ASSERT_TRUE(restarted) << LogOf(deskA);
  const std::string log = LogOf(deskA);
  EXPECT_NE(log.find("level=INFO msg=\"restarting into the new program\" reason=\"the program file "
                     "was replaced\""),
            std::string::npos)
      << log;
  EXPECT_EQ(said("restart"), 1u) << "one line says it restarts: " << log;
  // The same process, now running the new file, still registered and serving.
  EXPECT_EQ(deskA.child->Id(), pid);
  EXPECT_TRUE(deskA.child->Running());
  EXPECT_TRUE(fs::equivalent("/proc/" + std::to_string(pid) + "/exe", program));
  EXPECT_TRUE(Reaches(a_, deskA, "0699999999")) << deskA.Stderr();
  const long served = std::count(replies.begin(), replies.end(), 204);
  EXPECT_EQ(served, static_cast<long>(replies.size()))
      << "every report answered 204: " << ::testing::PrintToString(replies);
  EXPECT_GE(replies.size(), 10u);
}

}  // namespace
}  // namespace rw::cmd::testing
