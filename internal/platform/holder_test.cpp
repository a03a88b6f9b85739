// HolderOf on real loopback sockets that the test opens itself, on both systems: listeners on the
// address asked for and on the wildcard addresses, and sockets that hold an address without
// listening on it; HolderText of what is known.
#include "platform/holder.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/peer.h"
#include "testing/env.h"
#include "testing/process.h"

namespace rw::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string addressText(const std::string& host, std::uint16_t port) {
  return (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" +
         std::to_string(port);
}

// A socket of this process on host (an IP literal), at a port the system picks; listening unless
// told otherwise. An IPv6 one takes IPv4 too where the system allows (on [::], dual-stack).
struct Held {
  explicit Held(asio::io_context& ioc, const std::string& host, bool listen = true) : socket(ioc) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    if (!ec) socket.open(ip.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec && ip.is_v6()) socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket.bind(tcp::endpoint(ip, 0), ec);
    if (!ec && listen) socket.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port = socket.local_endpoint(ec).port();
    error = ec;
  }
  tcp::acceptor socket;
  std::uint16_t port = 0;
  boost::system::error_code error;
};

// Whether this machine has IPv6 loopback; the IPv6 cases are left out where it has none.
bool haveIPv6() {
  asio::io_context ioc;
  return !Held(ioc, "::1").error;
}

TEST(HolderOf, FindsThisProcessOnTheAddressOrTheWildcardThatHoldsIt) {
  struct Case {
    const char* listen;
    const char* ask;  // the host asked for, on the listener's port
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"::1", "::1"}, {"::", "::1"},
      {"::", "127.0.0.1"},
  };
  const bool v6 = haveIPv6();
  for (const Case& c : cases) {
    const bool needsV6 = std::string(c.listen).find(':') != std::string::npos ||
                         std::string(c.ask).find(':') != std::string::npos;
    if (needsV6 && !v6) {
      std::printf("no IPv6 loopback here: %s for %s left out\n", c.listen, c.ask);
      continue;
    }
    SCOPED_TRACE(std::string(c.listen) + " asked as " + c.ask);
    asio::io_context ioc;
    const Held listener(ioc, c.listen);
    ASSERT_FALSE(listener.error) << listener.error.message();
    const std::string address = addressText(c.ask, listener.port);

    const Result<AddressHolder> h = HolderOf(address);
    ASSERT_TRUE(h) << address << ": " << h.error().message;
    if (rw::testing::UnderWine()) {
      // Wine's table names no process for a listening socket (see holder_windows.h), so the
      // holder is found but not who it is; holder_windows_test tries the rest.
      EXPECT_EQ(HolderText(*h), "unknown");
      continue;
    }
    EXPECT_EQ(h->process, static_cast<std::uint32_t>(rw::testing::CurrentProcessId()));
    EXPECT_EQ(h->processName, RINGWARD_TEST_PROGRAM);
    EXPECT_EQ(h->user, OwnUser());
    EXPECT_FALSE(h->userName.empty()) << "this process's own account has a name";
  }
}

TEST(HolderOf, FailsWhereNothingListens) {
  asio::io_context ioc;
  const Held listener(ioc, "127.0.0.1");
  ASSERT_FALSE(listener.error) << listener.error.message();
  const Held bound(ioc, "127.0.0.1", false);
  ASSERT_FALSE(bound.error) << bound.error.message();
  tcp::socket client(ioc);
  boost::system::error_code ec;
  client.connect(listener.socket.local_endpoint(), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::uint16_t clientPort = client.local_endpoint().port();
  const bool v6 = haveIPv6();
  std::optional<Held> v6listener;
  if (v6) v6listener.emplace(ioc, "::1");

  struct Case {
    const char* what;
    std::string address;
  };
  std::vector<Case> cases = {
      {"a port bound without listening", addressText("127.0.0.1", bound.port)},
      {"the client's end of a connection", addressText("127.0.0.1", clientPort)},
      {"another loopback address on a listener's port", addressText("127.0.0.2", listener.port)},
      {"no port", "127.0.0.1"},
      {"port 0", "127.0.0.1:0"},
      {"a port too large", "127.0.0.1:65536"},
      {"a port that is not a number", "127.0.0.1:http"},
      {"a host name", "localhost:" + std::to_string(listener.port)},
      {"an IPv6 address without brackets", "::1:" + std::to_string(listener.port)},
      {"an IPv6 address without a port", "[::1]"},
  };
  if (v6) {
    ASSERT_FALSE(v6listener->error) << v6listener->error.message();
    cases.push_back(
        {"IPv6 loopback on an IPv4 listener's port", addressText("::1", listener.port)});
    cases.push_back({"IPv4 loopback on an IPv6 loopback listener's port",
                     addressText("127.0.0.1", v6listener->port)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.address);
    const Result<AddressHolder> h = HolderOf(c.address);
    ASSERT_FALSE(h) << "held by " << HolderText(*h);
    EXPECT_NE(h.error().message.find(c.address), std::string::npos)
        << "the error names the address: " << h.error().message;
  }
}

TEST(HolderText, SaysWhatIsKnown) {
  struct Case {
    AddressHolder h;
    const char* want;
  };
  const Case cases[] = {
      {{1001, "alice", 4242, "python3"}, "user alice (1001), process 4242 (python3)"},
      {{1001, "", 4242, ""}, "user 1001, process 4242"},
      {{std::nullopt, "DOMAIN\\bob", std::nullopt, "server.exe"},
       "user DOMAIN\\bob, process server.exe"},
      {{1001, "alice", std::nullopt, ""}, "user alice (1001)"},
      {{std::nullopt, "", 4242, "python3"}, "process 4242 (python3)"},
      {{0, "", std::nullopt, ""}, "user 0"},
      {{}, "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(HolderText(c.h), c.want);
}

}  // namespace
}  // namespace rw::platform
