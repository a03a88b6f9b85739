// Windows tests of the router's registration pipe and of finding who owns a connection, on real
// named pipes and real loopback TCP connections: lines both ways, each end's view of the other,
// the refusal of a name that is taken and of a pipe that the system account does not own,
// connections handed over (within this process, and to this test program started again as a
// second process) and then used, and the ends of a channel.
//
// Under Wine (checked on 8.0) every process runs in session 1, so the sessions that PeerUser and
// ConnectionOwner report can only be this process's own; a pipe's DACL is stored but not enforced,
// so what the descriptor lets users do is not tested here; and any process may make the system
// account the owner of a pipe, which is what lets these tests make the router's endpoint. On
// Windows only the system account may, so there the tests that need the endpoint skip unless run
// as it.
#include <winsock2.h>
// ws2tcpip.h and sddl.h need the types of winsock2.h and windows.h first.
#include <gtest/gtest.h>
#include <sddl.h>
#include <ws2tcpip.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/handover.h"
#include "platform/peer.h"
#include "platform/testing_windows.h"
#include "platform/util_windows.h"
#include "testing/env.h"
#include "testing/process.h"
#include "testing/wait.h"

namespace rw::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::U8;

constexpr auto kLimit = 30s;

template <class T>
std::error_code codeOf(const Result<T>& r) {
  return r ? std::error_code() : r.error().code;
}

std::string text(const Result<std::string>& r) {
  return r ? *r : "(error: " + r.error().message + ")";
}

std::string freshName() {
  static int n = 0;
  return R"(\\.\pipe\ringward-test-)" + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(++n);
}

bool startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

class Socket {
 public:
  Socket() = default;
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() { reset(); }
  Socket(Socket&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, INVALID_SOCKET);
    }
    return *this;
  }

  SOCKET get() const { return s_; }
  SocketHandle handle() const { return static_cast<SocketHandle>(s_); }
  explicit operator bool() const { return s_ != INVALID_SOCKET; }
  void reset() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

enum class Family {
  kV4,
  kV6,
  kMapped,  // an IPv4 client of an IPv6 listener: the server's end sees ::ffff:127.0.0.1
};

const char* nameOf(Family f) {
  switch (f) {
    case Family::kV4:
      return "IPv4";
    case Family::kV6:
      return "IPv6";
    case Family::kMapped:
      return "IPv4-mapped";
  }
  return "?";
}

struct Loopback {
  Socket client, server;
  Socket listener;
};

sockaddr_storage loopbackAddress(int family, bool mapped, u_short port) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    a.sin_port = port;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = port;
    if (mapped) {
      a.sin6_addr.s6_addr[10] = 0xFF;
      a.sin6_addr.s6_addr[11] = 0xFF;
      a.sin6_addr.s6_addr[12] = 127;
      a.sin6_addr.s6_addr[15] = 1;
    } else {
      a.sin6_addr = in6addr_loopback;
    }
  }
  return ss;
}

int sizeOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A connection over loopback made with plain Winsock, so that no completion port holds either end
// (a handed-over socket has to be free to join the receiver's). Both ends give up a receive after
// kLimit. Empty ends where the machine has no such loopback (IPv6 turned off).
Loopback connectLoopback(Family f) {
  Loopback c;
  if (!startWinsock()) return c;
  const int listenFamily = f == Family::kV4 ? AF_INET : AF_INET6;
  c.listener = Socket(::socket(listenFamily, SOCK_STREAM, IPPROTO_TCP));
  if (!c.listener) return {};
  if (listenFamily == AF_INET6) {
    DWORD v6only = f == Family::kV6 ? 1 : 0;
    ::setsockopt(c.listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&v6only),
                 sizeof v6only);
  }
  sockaddr_storage addr = loopbackAddress(listenFamily, f == Family::kMapped, 0);
  int len = sizeOf(addr);
  if (::bind(c.listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(c.listener.get(), 4) != 0 ||
      ::getsockname(c.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return {};
  }
  const u_short port = addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(addr).sin_port
                                                 : reinterpret_cast<sockaddr_in6&>(addr).sin6_port;
  const int clientFamily = f == Family::kV6 ? AF_INET6 : AF_INET;
  c.client = Socket(::socket(clientFamily, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_storage to = loopbackAddress(clientFamily, false, port);
  if (!c.client || ::connect(c.client.get(), reinterpret_cast<sockaddr*>(&to), sizeOf(to)) != 0) {
    return {};
  }
  c.server = Socket(::accept(c.listener.get(), nullptr, nullptr));
  const DWORD ms = std::chrono::milliseconds(kLimit).count();
  for (const Socket* s : {&c.client, &c.server}) {
    ::setsockopt(s->get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  }
  return c;
}

bool sendAll(SOCKET s, std::string_view data) {
  while (!data.empty()) {
    const int n = ::send(s, data.data(), static_cast<int>(data.size()), 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What s receives until n bytes have come, the other end closes, or a receive times out.
std::string receive(SOCKET s, std::size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    const int got = ::recv(s, buf, static_cast<int>(std::min(sizeof buf, n - out.size())), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Whether the other end of s has closed the connection (as opposed to a receive timing out).
bool closedByPeer(SOCKET s) {
  char c;
  return ::recv(s, &c, 1, 0) == 0;
}

// ---- The second process of AnotherProcessTakesOverTheConnection ----

// This test program, started again with RW_HANDOVER_CHILD naming the router's endpoint: it
// registers with "hello <the router's process id as the pipe reports it>", takes over the
// connection handed to it, answers the client's "ping" with "pong <its own process id>" and ends.
// Its exit status tells the test which step failed.
int handoverChild(const std::string& endpoint) {
  Result<Channel> ch = ConnectEndpoint(endpoint);
  if (!ch) return 10;
  Result<std::uint32_t> router = ch->PeerProcess();
  if (!router || !ch->WriteLine("hello " + std::to_string(*router))) return 11;
  Result<SocketHandle> got = ch->ReceiveSocket();
  if (!got) return 12;
  Socket s(static_cast<SOCKET>(*got));
  const DWORD ms = std::chrono::milliseconds(kLimit).count();
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  if (receive(s.get(), 4) != "ping") return 13;
  if (!sendAll(s.get(), "pong " + std::to_string(::GetCurrentProcessId()))) return 14;
  return 0;
}

// Runs before GoogleTest's main, which the second process never reaches.
[[maybe_unused]] const bool kChildDone = [] {
  if (std::optional<std::string> endpoint = rw::testing::GetEnv("RW_HANDOVER_CHILD")) {
    ::ExitProcess(static_cast<UINT>(handoverChild(*endpoint)));
  }
  return false;
}();

// ---- RouterEndpoint ----

TEST(RouterEndpointTest, IsTheSystemPipeUnlessTheEnvironmentNamesAnother) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, R"(\\.\pipe\ringward-router)"},
      {"", R"(\\.\pipe\ringward-router)"},
      {"\\\\.\\pipe\\caf\u00e9", "\\\\.\\pipe\\caf\u00e9"},
  };
  rw::testing::ScopedEnv env;
  for (const auto& c : cases) {
    env.Set("RINGWARD_ROUTER_ENDPOINT", c.env);
    EXPECT_EQ(RouterEndpoint(), c.want) << c.env.value_or("(unset)");
  }
}

// ---- The pipe ----

class HandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Endpoint> ep = Endpoint::Create(name_);
    if (!ep && ep.error().code == std::error_code(ERROR_INVALID_OWNER, std::system_category())) {
      GTEST_SKIP() << "only the system account may own the router's pipe here: "
                   << ep.error().message;
    }
    ASSERT_TRUE(ep) << ep.error().message;
    endpoint_.emplace(std::move(*ep));
  }

  struct Pair {
    Channel router, connector;
  };
  // One registration. The connector finds the instance that the endpoint keeps waiting, so
  // Accept returns at once; it is not called when connecting failed, where it would wait forever.
  Pair connect() {
    Result<Channel> connector = ConnectEndpoint(name_);
    if (!connector) {
      ADD_FAILURE() << connector.error().message;
      return {};
    }
    Result<Channel> router = endpoint_->Accept();
    if (!router) {
      ADD_FAILURE() << router.error().message;
      return {};
    }
    return {std::move(*router), std::move(*connector)};
  }

  const std::string name_ = freshName();
  std::optional<Endpoint> endpoint_;
};

TEST_F(HandoverTest, LinesGoBothWaysWhole) {
  auto [router, connector] = connect();
  const std::string lines[] = {
      "register 1000",        "", " \t spaces, a tab and a CR\r", "caf\u00e9 \u65e5\u672c",
      std::string(1024, 'x'),  // as long as ReadLine takes by default
  };
  for (const auto& line : lines) {
    ASSERT_TRUE(connector.WriteLine(line)) << line;
    EXPECT_EQ(text(router.ReadLine()), line);
    ASSERT_TRUE(router.WriteLine(line)) << line;
    EXPECT_EQ(text(connector.ReadLine()), line);
  }
  // Written before any is read, they still arrive one by one.
  for (const auto& line : lines) ASSERT_TRUE(router.WriteLine(line));
  for (const auto& line : lines) EXPECT_EQ(text(connector.ReadLine()), line);
}

TEST_F(HandoverTest, AWrongMessageIsRefusedAndTheNextOneStillRead) {
  auto [router, connector] = connect();
  struct Case {
    const char* what;
    std::string line;                                  // what the connector sends
    std::function<std::error_code(Channel&)> receive;  // what the router does with it
    std::errc want;
  } cases[] = {
      {"a line longer than asked for", "abcdef", [](Channel& ch) { return codeOf(ch.ReadLine(5)); },
       std::errc::message_size},
      {"a line longer than several reads", std::string(10'000, 'y'),
       [](Channel& ch) { return codeOf(ch.ReadLine()); }, std::errc::message_size},
  };
  for (auto& c : cases) {
    // A message longer than the pipe's buffer is written only as it is read.
    auto written = std::async(std::launch::async, [&] {
      Result<> first = connector.WriteLine(c.line);
      return first ? connector.WriteLine("next") : first;
    });
    EXPECT_EQ(c.receive(router), c.want) << c.what;
    EXPECT_EQ(text(router.ReadLine()), "next") << c.what;
    if (written.wait_for(kLimit) != std::future_status::ready) connector.Shutdown();
    ASSERT_TRUE(written.get()) << c.what;
  }

  // A line where a connection may come is a notice.
  ASSERT_TRUE(connector.SendNotice("a notice"));
  auto notice = router.Receive();
  ASSERT_TRUE(notice) << notice.error().message;
  EXPECT_FALSE(notice->socket);
  EXPECT_EQ(notice->notice, "a notice");

  Result<> two = connector.WriteLine("two\nlines");
  EXPECT_EQ(codeOf(two), std::errc::invalid_argument);
  ASSERT_TRUE(connector.WriteLine("after"));
  EXPECT_EQ(text(router.ReadLine()), "after") << "nothing of the refused line was sent";
}

TEST_F(HandoverTest, EachConnectorGetsAChannelOfItsOwnThatNamesItsSessionAndProcess) {
  auto [router1, connector1] = connect();
  auto [router2, connector2] = connect();  // served by the instance the first Accept made
  ASSERT_TRUE(connector1.WriteLine("one"));
  ASSERT_TRUE(connector2.WriteLine("two"));
  EXPECT_EQ(text(router2.ReadLine()), "two");
  EXPECT_EQ(text(router1.ReadLine()), "one");

  // This process is at both ends; AnotherProcessTakesOverTheConnection has one process a side.
  for (const Channel* ch : {&router1, &connector1, &router2, &connector2}) {
    Result<UserId> user = ch->PeerUser();
    ASSERT_TRUE(user) << user.error().message;
    EXPECT_EQ(*user, OwnUser());
    Result<std::uint32_t> pid = ch->PeerProcess();
    ASSERT_TRUE(pid) << pid.error().message;
    EXPECT_EQ(*pid, ::GetCurrentProcessId());
  }
}

TEST_F(HandoverTest, AConnectorWaitsWhileEveryInstanceIsTaken) {
  Result<Channel> first = ConnectEndpoint(name_);  // takes the one waiting instance
  ASSERT_TRUE(first) << first.error().message;
  auto second = std::async(std::launch::async, [&] { return ConnectEndpoint(name_); });
  // Accepting the first makes the next instance, which the second has waited for.
  Result<Channel> router1 = endpoint_->Accept();
  ASSERT_TRUE(router1) << router1.error().message;
  ASSERT_EQ(second.wait_for(kLimit), std::future_status::ready);
  Result<Channel> connector2 = second.get();
  ASSERT_TRUE(connector2) << connector2.error().message;
  Result<Channel> router2 = endpoint_->Accept();
  ASSERT_TRUE(router2) << router2.error().message;
  ASSERT_TRUE(connector2->WriteLine("second"));
  EXPECT_EQ(text(router2->ReadLine()), "second");
}

TEST_F(HandoverTest, ANameThatIsTakenIsRefused) {
  // Windows refuses a second first instance (FILE_FLAG_FIRST_PIPE_INSTANCE) with
  // ERROR_ACCESS_DENIED. Wine 8.0 makes it all the same, as one more instance of the pipe that
  // exists; there Create sees the instance count and refuses it. Both report file_exists.
  Result<Endpoint> again = Endpoint::Create(name_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, std::errc::file_exists) << again.error().message;

  // A program that made the pipe before the router, with its own security.
  const std::string squatted = freshName();
  win::Handle squatter(::CreateNamedPipeW(testing::W(squatted).c_str(), PIPE_ACCESS_DUPLEX,
                                          PIPE_TYPE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 512, 512, 0,
                                          nullptr));
  ASSERT_TRUE(squatter) << ::GetLastError();
  Result<Endpoint> taken = Endpoint::Create(squatted);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, std::errc::file_exists) << taken.error().message;

  {
    // The refusals left the first endpoint serving.
    auto [router, connector] = connect();
    ASSERT_TRUE(connector.WriteLine("still here"));
    EXPECT_EQ(text(router.ReadLine()), "still here");
  }
  // Once every instance is gone, so is the name.
  endpoint_.reset();
  squatter.reset();
  EXPECT_TRUE(Endpoint::Create(name_));
  EXPECT_TRUE(Endpoint::Create(squatted));
}

TEST_F(HandoverTest, AHandedOverConnectionCarriesTheClientsBytes) {
  auto [router, connector] = connect();
  Loopback conn = connectLoopback(Family::kV4);
  ASSERT_TRUE(conn.server);

  ASSERT_TRUE(router.SendSocket(conn.server.handle()));
  conn.server.reset();  // the router's handle goes; the connection lives on in the one handed over
  Result<SocketHandle> got = connector.ReceiveSocket();
  ASSERT_TRUE(got) << got.error().message;

  // Taken over by Boost.Asio, as the connector does, and used asynchronously (so overlapped).
  asio::io_context io;
  asio::ip::tcp::socket taken(io);
  boost::system::error_code ec;
  taken.assign(asio::ip::tcp::v4(), static_cast<SOCKET>(*got), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(sendAll(conn.client.get(), "ping"));
  std::string in(4, '\0');
  bool read = false;
  asio::async_read(taken, asio::buffer(in), [&](boost::system::error_code e, std::size_t) {
    ec = e;
    read = true;
  });
  io.run_for(kLimit);
  ASSERT_TRUE(read);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(in, "ping");
  asio::write(taken, asio::buffer(std::string_view("pong")), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(receive(conn.client.get(), 4), "pong");

  taken.close();
  EXPECT_TRUE(closedByPeer(conn.client.get())) << "the handle handed over was the last one";
}

TEST_F(HandoverTest, AnotherProcessTakesOverTheConnection) {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_TRUE(n > 0 && n < MAX_PATH);
  rw::testing::Process child;
  {
    rw::testing::ScopedEnv env;
    env.Set("RW_HANDOVER_CHILD", name_);
    child = rw::testing::Process::Start({U8(std::wstring_view(self, n))});
  }
  ASSERT_TRUE(child);
  auto accepted = std::async(std::launch::async, [&] { return endpoint_->Accept(); });
  if (accepted.wait_for(kLimit) != std::future_status::ready) endpoint_->Close();
  Result<Channel> router = accepted.get();
  ASSERT_TRUE(router) << router.error().message << "; the child's status: " << child.Wait(0ms);

  EXPECT_EQ(text(router->ReadLine()), "hello " + std::to_string(::GetCurrentProcessId()));
  EXPECT_EQ(router->PeerProcess().value_or(0), static_cast<std::uint32_t>(child.Id()));
  EXPECT_EQ(router->PeerUser().value_or(OwnUser() + 1), OwnUser());

  Loopback conn = connectLoopback(Family::kV4);
  ASSERT_TRUE(conn.server);
  ASSERT_TRUE(router->SendSocket(conn.server.handle()));
  conn.server.reset();
  ASSERT_TRUE(sendAll(conn.client.get(), "ping"));
  const std::string want = "pong " + std::to_string(child.Id());
  EXPECT_EQ(receive(conn.client.get(), want.size()), want);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(closedByPeer(conn.client.get())) << "the child's handle was the last one";
}

TEST_F(HandoverTest, OnceTheOtherEndHasClosedReadsAndWritesFailWithConnectionReset) {
  const std::pair<const char*, std::function<std::error_code(Channel&)>> ops[] = {
      {"ReadLine", [](Channel& ch) { return codeOf(ch.ReadLine()); }},
      {"ReceiveSocket", [](Channel& ch) { return codeOf(ch.ReceiveSocket()); }},
      {"WriteLine", [](Channel& ch) { return codeOf(ch.WriteLine("anyone?")); }},
  };
  for (const bool routerCloses : {true, false}) {
    for (const auto& [op, run] : ops) {
      auto [router, connector] = connect();
      Channel& closer = routerCloses ? router : connector;
      Channel& left = routerCloses ? connector : router;
      { Channel gone = std::move(closer); }
      EXPECT_EQ(run(left), std::errc::connection_reset)
          << op << " after the " << (routerCloses ? "router" : "connector") << " closed";
    }
  }
}

TEST_F(HandoverTest, ShutdownWakesABlockedReadOnEitherEnd) {
  const std::pair<const char*, std::function<std::error_code(Channel&)>> ops[] = {
      {"ReceiveSocket", [](Channel& ch) { return codeOf(ch.ReceiveSocket()); }},
      {"ReadLine", [](Channel& ch) { return codeOf(ch.ReadLine()); }},
  };
  for (const bool atRouter : {true, false}) {
    for (const auto& [op, run] : ops) {
      const std::string what = std::string(op) + " at the " + (atRouter ? "router" : "connector");
      auto [router, connector] = connect();
      Channel& reader = atRouter ? router : connector;
      Channel& other = atRouter ? connector : router;
      // The reader takes one line first, so that it is under way by the time Shutdown comes; the
      // read it blocks in next is the one that Shutdown has to wake.
      std::atomic<bool> started = false;
      auto result = std::async(std::launch::async, [&] {
        Result<std::string> go = reader.ReadLine();
        started = true;
        return go ? run(reader) : go.error().code;
      });
      // No early return before Shutdown: the reader would be left blocked.
      EXPECT_TRUE(other.WriteLine("go")) << what;
      EXPECT_TRUE(rw::testing::WaitUntil([&] { return started.load(); }, kLimit)) << what;
      reader.Shutdown();
      ASSERT_EQ(result.wait_for(kLimit), std::future_status::ready) << what;
      EXPECT_EQ(result.get(), std::errc::operation_canceled) << what;
      EXPECT_EQ(codeOf(reader.WriteLine("after")), std::errc::operation_canceled) << what;
      if (atRouter) {
        // The router's end disconnects the connector, which learns at once.
        EXPECT_EQ(codeOf(other.ReadLine()), std::errc::connection_reset) << what;
      }
    }
  }
}

TEST_F(HandoverTest, CloseWakesABlockedAcceptAndTakesTheNameAway) {
  auto accepted = std::async(std::launch::async, [&] { return endpoint_->Accept(); });
  endpoint_->Close();
  ASSERT_EQ(accepted.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(codeOf(accepted.get()), std::errc::operation_canceled);
  EXPECT_EQ(codeOf(endpoint_->Accept()), std::errc::operation_canceled);
  EXPECT_EQ(codeOf(ConnectEndpoint(name_)), std::errc::no_such_file_or_directory);
}

// ---- Connecting to a pipe that is not the router's ----

std::string ownSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  win::Handle owned(token);
  alignas(TOKEN_USER) unsigned char buf[256];
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size)) return "";
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid)) return "";
  std::string out = U8(std::wstring_view(sid));
  ::LocalFree(sid);
  return out;
}

TEST(ConnectEndpointTest, RefusesAPipeThatTheSystemAccountDoesNotOwn) {
  const std::string user = ownSid();
  ASSERT_FALSE(user.empty());
  struct Case {
    std::optional<std::string> sddl;  // nullopt: the creator's default security
    std::string owner;                // in the message, where it is known
  } cases[] = {
      {std::nullopt, ""},
      {"O:" + user + "D:(A;;GA;;;WD)", user},
      {"O:BAD:(A;;GA;;;WD)", "S-1-5-32-544"},
  };
  for (const auto& c : cases) {
    const std::string label = c.sddl.value_or("(default)");
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (c.sddl) {
      ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          testing::W(*c.sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
          << label;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const std::string name = freshName();
    win::Handle pipe(::CreateNamedPipeW(testing::W(name).c_str(), PIPE_ACCESS_DUPLEX,
                                        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 512, 512, 0,
                                        &sa));
    const DWORD err = ::GetLastError();
    if (sd) ::LocalFree(sd);
    if (!pipe && err == ERROR_INVALID_OWNER) continue;  // Windows: only administrators may
    ASSERT_TRUE(pipe) << label << ": error " << err;

    Result<Channel> got = ConnectEndpoint(name);
    ASSERT_FALSE(got) << label;
    EXPECT_EQ(got.error().code, std::errc::permission_denied) << label;
    EXPECT_NE(got.error().message.find("not the system account"), std::string::npos)
        << got.error().message;
    EXPECT_NE(got.error().message.find(c.owner), std::string::npos) << got.error().message;
    // It connected, read the owner and let go at once: the pipe's end finds its client gone.
    EXPECT_FALSE(::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, nullptr, nullptr)) << label;
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE)) << label;
  }
}

TEST(ConnectEndpointTest, NoRouterOrANameThatIsNoPipe) {
  struct Case {
    std::string name;
    std::errc want;
  } cases[] = {
      {freshName(), std::errc::no_such_file_or_directory},
      {R"(C:\ringward\router)", std::errc::invalid_argument},
      {"/run/ringward/router.sock", std::errc::invalid_argument},
      {R"(\\.\pipe\)", std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf(ConnectEndpoint(c.name)), c.want) << c.name;
    if (c.want == std::errc::invalid_argument) {
      EXPECT_EQ(codeOf(Endpoint::Create(c.name)), c.want) << c.name;
    }
  }
}

TEST(ChannelTest, AnEmptyChannelFailsEveryCall) {
  Channel ch;
  EXPECT_FALSE(ch.PeerUser());
  EXPECT_FALSE(ch.PeerProcess());
  EXPECT_FALSE(ch.WriteLine("x"));
  EXPECT_FALSE(ch.ReadLine());
  EXPECT_FALSE(ch.SendSocket(0));
  EXPECT_FALSE(ch.ReceiveSocket());
  ch.Shutdown();
}

// ---- ConnectionOwner ----

TEST(ConnectionOwnerTest, IsTheSessionOfTheProcessAtTheClientsEnd) {
  for (const Family f : {Family::kV4, Family::kMapped, Family::kV6}) {
    Loopback conn = connectLoopback(f);
    if (!conn.server) {
      ASSERT_NE(f, Family::kV4) << "no IPv4 loopback";
      continue;  // no IPv6 here
    }
    // Wine names the process at an end only once it has sent something.
    ASSERT_TRUE(sendAll(conn.client.get(), "x")) << nameOf(f);
    ASSERT_EQ(receive(conn.server.get(), 1), "x") << nameOf(f);
    Result<UserId> owner = ConnectionOwner(conn.server.handle());
    if (f == Family::kV6 && rw::testing::UnderWine()) {
      // Wine 8.0 lists IPv6 connections with no owning process at all.
      ASSERT_FALSE(owner) << nameOf(f);
      EXPECT_NE(owner.error().message.find("unknown"), std::string::npos) << owner.error().message;
      continue;
    }
    ASSERT_TRUE(owner) << nameOf(f) << ": " << owner.error().message;
    EXPECT_EQ(*owner, OwnUser()) << nameOf(f);
  }
}

TEST(ConnectionOwnerTest, IsAnErrorWithoutAClientOnThisMachine) {
  Loopback reset = connectLoopback(Family::kV4);
  ASSERT_TRUE(reset.server);
  ASSERT_TRUE(sendAll(reset.client.get(), "x"));
  ASSERT_EQ(receive(reset.server.get(), 1), "x");
  // The client resets the connection; its end is gone from the table once the server has seen it.
  const linger abort{1, 0};
  ::setsockopt(reset.client.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof abort);
  reset.client.reset();
  // Wine 8.0 sends a FIN all the same: the server reads the end of the stream, not a reset, and
  // the client's end stays listed, with no owner, until it times out.
  char c;
  const int got = ::recv(reset.server.get(), &c, 1, 0);
  ASSERT_TRUE(got == 0 || (got == SOCKET_ERROR && ::WSAGetLastError() == WSAECONNRESET)) << got;

  const std::pair<const char*, SOCKET> cases[] = {
      {"a connection the client reset", reset.server.get()},
      {"a listening socket", reset.listener.get()},
      {"no socket", INVALID_SOCKET},
  };
  for (const auto& [what, s] : cases) {
    Result<UserId> owner = ConnectionOwner(static_cast<SocketHandle>(s));
    EXPECT_FALSE(owner) << what << ": " << (owner ? std::to_string(*owner) : "");
  }
}

}  // namespace
}  // namespace rw::platform
