/*
 * Plays the router and its connector in one process, over real Unix sockets and loopback TCP
 * connections, and checks what comes out at each end. The channel tests make an endpoint in a
 * temporary folder, connect to it and, where they need the router's end, take it from an Accept on
 * a second thread. They need root, as ConnectEndpoint refuses a folder or socket that uid 0 does
 * not own. The two tests of ConnectionOwner use plain TCP sockets and need no endpoint.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <utility>

#include "platform/handover.h"
#include "platform/peer.h"
#include "platform/testing_posix.h"
#include "testing/files.h"
#include "testing/root.h"

namespace rw::platform {
namespace {

namespace fs = std::filesystem;

// One read of at most 64 bytes, which waits until something comes. The end of the stream and an
// error both give an empty string, so a comparison with the expected text fails on either.
std::string readSome(int fd) {
  std::array<char, 64> buf;
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

TEST(PeerTest, TheClientEndOfALoopbackConnectionBelongsToThisUser) {
  for (int family : {AF_INET, AF_INET6}) {
    testing::LoopbackPair p = testing::ConnectLoopback(family);
    if (family == AF_INET6 && p.server < 0) continue;  // no IPv6 loopback here
    ASSERT_GE(p.server, 0);
    // Asked of the server's descriptor about the other end. This process holds both ends, so the
    // answer must be its own user.
    auto owner = ConnectionOwner(static_cast<SocketHandle>(p.server));
    ASSERT_TRUE(owner) << owner.error().message;
    EXPECT_EQ(*owner, OwnUser());
  }
}

TEST(PeerTest, ASocketWithoutAConnectionHasNoOwner) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto owner = ConnectionOwner(static_cast<SocketHandle>(fd));
  ::close(fd);
  ASSERT_FALSE(owner);
  EXPECT_NE(owner.error().message.find("find the connection's owner"), std::string::npos);
}

// A root-owned folder that nobody else may write to, as the router's own.
class HandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = rw::testing::NeedRoot(); !why.empty()) GTEST_SKIP() << why;
    // This is the parent of the folder that ConnectEndpoint checks; Create makes that one itself,
    // with mode 0755.
    fs::permissions(dir_.root(), fs::perms(0755));
  }
  // The folder "router" does not exist until Create makes it. Create makes one level only, so the
  // folder above must be there already.
  std::string Name() const { return (dir_.root() / "router" / "router.sock").string(); }

  rw::testing::TempDir dir_{"handover"};
};

TEST_F(HandoverTest, RegistersAndHandsAConnectionOver) {
  auto endpoint = Endpoint::Create(Name());
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  struct stat st;
  ASSERT_EQ(::stat(Name().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "every user's connector may connect";

  // Create returns with the socket listening, so the connect below succeeds whether or not this
  // thread has reached Accept yet.
  auto accepted = std::async(std::launch::async, [&] { return endpoint->Accept(); });
  auto connector = ConnectEndpoint(Name());
  ASSERT_TRUE(connector) << connector.error().message;
  auto router = accepted.get();
  ASSERT_TRUE(router) << router.error().message;
  // The fallbacks turn an error into a mismatch: 12345 is not root's uid, and 0 is not this
  // process's id.
  EXPECT_EQ(router->PeerUser().value_or(12345), OwnUser());
  EXPECT_EQ(router->PeerProcess().value_or(0), static_cast<std::uint32_t>(::getpid()));

  // Both lines are written before either is read; they are short enough to wait in the socket
  // buffers, so one thread can play both ends.
  ASSERT_TRUE(router->WriteLine("hello connector"));
  ASSERT_TRUE(connector->WriteLine("hello router"));
  EXPECT_EQ(connector->ReadLine().value_or("?"), "hello connector");
  EXPECT_EQ(router->ReadLine().value_or("?"), "hello router");

  // The connection goes over unread: what the client sent is read from the handed-over end, and
  // it stays open once the router has closed its own.
  testing::LoopbackPair tcp = testing::ConnectLoopback(AF_INET);
  ASSERT_GE(tcp.server, 0);
  ASSERT_EQ(::write(tcp.client, "GET", 3), 3);
  ASSERT_TRUE(router->SendSocket(static_cast<SocketHandle>(tcp.server)));
  ::close(std::exchange(tcp.server, -1));
  // Notices come between connections, in order; ReceiveSocket passes them by.
  ASSERT_TRUE(router->SendNotice("first"));
  testing::LoopbackPair second = testing::ConnectLoopback(AF_INET);
  ASSERT_GE(second.server, 0);
  ASSERT_TRUE(router->SendSocket(static_cast<SocketHandle>(second.server)));
  ASSERT_TRUE(router->SendNotice("last"));
  // Refused before a byte is sent, so the stream stays in step: the line feed would have ended the
  // notice at "two".
  EXPECT_FALSE(router->SendNotice("two\nlines"));
  // Waiting in the stream now: a connection, the notice "first", a connection, the notice "last".
  // The first call takes the first connection, the second reads past "first" to the next one, and
  // Receive then returns "last".
  auto received = connector->ReceiveSocket();
  ASSERT_TRUE(received) << received.error().message;
  auto skipped = connector->ReceiveSocket();
  ASSERT_TRUE(skipped) << "the second connection, the notice before it passed by";
  ::close(static_cast<int>(*skipped));
  auto next = connector->Receive();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_FALSE(next->socket);
  EXPECT_EQ(next->notice, "last");
  const int fd = static_cast<int>(*received);
  EXPECT_EQ(readSome(fd), "GET");
  ASSERT_EQ(::write(fd, "204", 3), 3);
  EXPECT_EQ(readSome(tcp.client), "204");
  EXPECT_EQ(ConnectionOwner(*received).value_or(12345), OwnUser());
  ::close(fd);

  // The router gone, the connector hears of it.
  router = Channel();
  // Everything sent was taken above, so this read meets the end of the stream and not a leftover
  // message.
  auto after = connector->ReceiveSocket();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, std::errc::connection_reset);
}

TEST_F(HandoverTest, ShutdownAndCloseWakeBlockedReads) {
  auto endpoint = Endpoint::Create(Name());
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  auto accepted = std::async(std::launch::async, [&] { return endpoint->Accept(); });
  auto connector = ConnectEndpoint(Name());
  ASSERT_TRUE(connector);
  auto router = accepted.get();
  ASSERT_TRUE(router);

  // No need to wait until the read blocks: a socket shut down stays so, and a read that starts
  // later ends at once too.
  auto waiting = std::async(std::launch::async, [&] { return connector->ReceiveSocket(); });
  connector->Shutdown();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  // Either order works here as well: Accept checks the closed flag before it waits, and the byte
  // that Close writes to the pipe is never read out.
  auto next = std::async(std::launch::async, [&] { return endpoint->Accept(); });
  endpoint->Close();
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(next.get());
  EXPECT_FALSE(fs::exists(Name())) << "the endpoint is removed once closed";
}

TEST_F(HandoverTest, OnlyAnEndpointThatRootAloneCouldHaveMadeIsTrusted) {
  // Nothing there, or a socket that nobody listens on: no router.
  auto none = ConnectEndpoint(Name());
  // Fails at the stat of the folder, which no Create has made yet.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, std::errc::no_such_file_or_directory);
  {
    auto endpoint = Endpoint::Create(Name());
    ASSERT_TRUE(endpoint);
    // A second router does not take the endpoint of one that runs.
    auto second = Endpoint::Create(Name());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, std::errc::address_in_use);

    const fs::path folder = fs::path(Name()).parent_path();
    struct Case {
      const char* what;
      fs::perms mode;
      uid_t owner;
    };
    // Each round sets both mode and owner, so none inherits the fault of the one before. The last
    // has a good mode, 0755, and fails on its owner alone.
    for (const Case& c : {Case{"writable by all", fs::perms(0777), 0},
                          Case{"writable by its group", fs::perms(0775), 0},
                          Case{"another user's", fs::perms(0755), 65534}}) {
      SCOPED_TRACE(c.what);
      fs::permissions(folder, c.mode);
      ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0);
      auto refused = ConnectEndpoint(Name());
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, std::errc::permission_denied);
      // The text shows that the refusal came from the trust checks and not from a system call that
      // was denied.
      EXPECT_NE(refused.error().message.find("is not trusted"), std::string::npos)
          << refused.error().message;
    }
    // The folder is put right first, so that the socket's owner is the only thing left to refuse.
    fs::permissions(folder, fs::perms(0755));
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(Name().c_str(), 65534, 0), 0);
    auto foreignSocket = ConnectEndpoint(Name());
    ASSERT_FALSE(foreignSocket);
    EXPECT_EQ(foreignSocket.error().code, std::errc::permission_denied);
    ASSERT_EQ(::chown(Name().c_str(), 0, 0), 0);
    // With root as owner again the same endpoint is accepted. Nobody calls Accept; the listening
    // socket's backlog completes the connect.
    EXPECT_TRUE(ConnectEndpoint(Name()));
  }
  // A router that ended without removing its socket: refused, and the next router takes it over.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the copy of at most size - 1 bytes below stays terminated. The name is free to bind
  // because the endpoint above removed its file when its scope ended.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, Name().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  // Folder and socket belong to root, so the trust checks pass and it is the connect that fails:
  // the file is there, but nothing listens.
  auto refused = ConnectEndpoint(Name());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, std::errc::connection_refused);
  // Create's probe gets no answer, so it renames its own listening socket over the stale file.
  EXPECT_TRUE(Endpoint::Create(Name()));
}

}  // namespace
}  // namespace rw::platform
