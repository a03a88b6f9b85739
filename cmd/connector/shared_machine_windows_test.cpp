// The machine's router under Windows: connector.exe -router and a user's connector.exe, the
// connection handed over for real (WSADuplicateSocketW), in one session; the decisions that need
// other sessions are the router's unit tests, through its owner seam.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing_windows.h"
#include "testing/connector.h"
#include "testing/env.h"
#include "testing/files.h"
#include "testing/http.h"
#include "testing/process.h"
#include "testing/wait.h"

namespace rw::cmd {
namespace {

namespace fs = std::filesystem;
using platform::testing::SetW;
using platform::testing::U8;
using rw::testing::Connector;
using rw::testing::Fetch;
using rw::testing::Slurp;

class SharedMachineWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetW(env_, L"APPDATA", (dir_.root() / "appdata").wstring());
    SetW(env_, L"RINGWARD_ROUTER_ENDPOINT",
         L"\\\\.\\pipe\\ringward-router-test-" + std::to_wstring(::GetCurrentProcessId()));
    port_ = rw::testing::FreePort();
    listen_ = "127.0.0.1:" + std::to_string(port_);
  }

  // A user's configuration in its own folder, on the router's address.
  fs::path desk(const std::string& name) {
    const fs::path dir = dir_.root() / name;
    fs::create_directories(dir);
    platform::testing::Put(dir / "config.json", R"({"listen": ")" + listen_ + R"("})");
    return dir / "config.json";
  }
  fs::path stderrFile() { return dir_.root() / ("stderr-" + std::to_string(++children_) + ".txt"); }
  int status(const std::string& target) { return Fetch(port_, "GET", target).status; }

  rw::testing::TempDir dir_{"router"};
  rw::testing::ScopedEnv env_;
  std::uint16_t port_ = 0;
  std::string listen_;
  int children_ = 0;
};

TEST_F(SharedMachineWindowsTest, HandsTheSessionsConnectionsToItsConnector) {
  Connector router({"-router", "-listen", listen_}, stderrFile());
  ASSERT_TRUE(rw::testing::WaitUntil([&] { return status("/hello") == 503; })) << router.Stderr();
  auto none = Fetch(port_, "GET", "/call?number=1");
  EXPECT_EQ(none.body, "no connector is running for this user\n");

  const fs::path config = desk("a");
  Connector connector({"-config", U8(config)}, stderrFile());
  ASSERT_TRUE(rw::testing::WaitUntil([&] { return status("/hello") == 204; }))
      << connector.Stderr() << router.Stderr();
  EXPECT_EQ(status("/call?number=0611111111"), 204);
  const std::string log = Slurp(config.parent_path() / "connector.log");
  EXPECT_NE(log.find("msg=\"registered with router\""), std::string::npos) << log;
  EXPECT_NE(log.find("number:[0611111111]"), std::string::npos) << log;

  // One connector per session.
  Connector second({"-config", U8(desk("b"))}, stderrFile());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stderr().find("a connector of this user already runs"), std::string::npos)
      << second.Stderr();

  // Its connector gone, the session gets 503 again.
  ASSERT_TRUE(connector.RequestStop());
  EXPECT_EQ(connector.Wait(), 0);
  EXPECT_TRUE(rw::testing::WaitUntil([&] { return status("/hello") == 503; }));
}

TEST_F(SharedMachineWindowsTest, TheAddressIsTheRoutersAloneAndItsConnectorTakesItWhenItEnds) {
  auto router = std::make_optional<Connector>(
      std::vector<std::string>{"-router", "-listen", listen_}, stderrFile());
  ASSERT_TRUE(rw::testing::WaitUntil([&] { return status("/hello") == 503; })) << router->Stderr();
  const fs::path config = desk("a");
  Connector connector({"-config", U8(config)}, stderrFile());
  ASSERT_TRUE(rw::testing::WaitUntil([&] { return status("/hello") == 204; }))
      << connector.Stderr() << router->Stderr();

  // No other program binds the router's address, whatever it asks for.
  SOCKET other = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(other, INVALID_SOCKET);
  BOOL on = TRUE;
  ASSERT_EQ(
      ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on),
      0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port_);
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << "a second socket bound the router's address";
  ::closesocket(other);

  // The router ended abruptly: the connector binds the address itself and serves.
  router.reset();
  const fs::path log = config.parent_path() / "connector.log";
  ASSERT_TRUE(rw::testing::WaitUntil([&] {
    return Slurp(log).find("msg=\"listening until a router serves\"") != std::string::npos;
  })) << connector.Stderr()
      << Slurp(log);
  EXPECT_EQ(status("/call?number=0622222222"), 204);
  // The router back takes the address over from it, and hands the session's connections to it.
  router.emplace(std::vector<std::string>{"-router", "-listen", listen_}, stderrFile());
  ASSERT_TRUE(rw::testing::WaitUntil([&] {
    const std::string text = Slurp(log);
    std::size_t n = 0;
    for (auto at = text.find("msg=\"registered with router\""); at != std::string::npos;
         at = text.find("msg=\"registered with router\"", at + 1)) {
      ++n;
    }
    return n == 2;
  })) << router->Stderr()
      << Slurp(log);
  EXPECT_EQ(status("/call?number=0633333333"), 204);
}

// What the connector printed for args, a question to the router, and its exit status.
std::pair<int, std::string> Ask(const fs::path& dir, const std::vector<std::string>& args) {
  const fs::path out = dir / "answer.txt";
  std::string line = "cmd.exe /s /c \"\"" + U8(rw::testing::ConnectorProgram()) + "\"";
  for (const auto& a : args) line += " " + a;
  line += " > \"" + U8(out) + "\"\"";
  auto child = rw::testing::Process::StartCommandLine(line);
  const int status = child.Wait(std::chrono::seconds(30));
  return {status, Slurp(out)};
}

TEST_F(SharedMachineWindowsTest, TheStatusCommandAndAnUpgradeThatReplacesTheRunningProgram) {
  Connector router({"-router", "-listen", listen_}, stderrFile());
  ASSERT_TRUE(rw::testing::WaitUntil([&] { return status("/hello") == 503; })) << router.Stderr();
  // The connector runs from a folder of its own, where an installer replaces it.
  const fs::path bin = dir_.root() / "bin";
  fs::create_directories(bin);
  const fs::path program = bin / "connector.exe";
  fs::copy_file(rw::testing::ConnectorProgram(), program);
  const fs::path config = desk("a");
  rw::testing::ChildOptions opts;
  opts.stderrFile = stderrFile();
  Connector connector(rw::testing::Process::Start({U8(program), "-config", U8(config)}, opts));
  ASSERT_TRUE(rw::testing::WaitUntil([&] { return status("/hello") == 204; }))
      << connector.Stderr() << router.Stderr();

  // Over the pipe: the session's row, with this connector's process and version.
  const auto [answered, said] = Ask(dir_.root(), {"-router", "-status"});
  EXPECT_EQ(answered, 0) << said;
  EXPECT_NE(said.find("listening on " + listen_), std::string::npos) << said;
  EXPECT_NE(said.find("SESSION"), std::string::npos) << said;
  EXPECT_NE(said.find(" " + std::to_string(connector.Id()) + " "), std::string::npos) << said;
  EXPECT_NE(said.find("totals: 1 connector registered"), std::string::npos) << said;

  // As an installer upgrades a running program: renamed aside, the new one written in its place;
  // then the router's service restarted.
  fs::rename(program, bin / "connector.old.exe");
  fs::copy_file(rw::testing::ConnectorProgram(), program);
  ASSERT_TRUE(router.RequestStop());
  EXPECT_EQ(router.Wait(), 0);
  Connector again({"-router", "-listen", listen_}, stderrFile());
  // The connector starts the new program, which takes its registration over; it then ends well.
  EXPECT_EQ(connector.Wait(std::chrono::seconds(30)), 0)
      << Slurp(config.parent_path() / "connector.log");
  const std::string log = Slurp(config.parent_path() / "connector.log");
  EXPECT_NE(
      log.find("msg=\"restarting into the new program\" reason=\"the program file was replaced\""),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"registration handed over to the new program; ending\""),
            std::string::npos)
      << log;
  auto successors = connector.Proc().Children("connector.exe");
  ASSERT_EQ(successors.size(), 1u) << log;
  Connector successor(std::move(successors.front()));
  EXPECT_TRUE(rw::testing::WaitUntil([&] { return status("/call?number=0611111111") == 204; }))
      << Slurp(config.parent_path() / "connector.log");
  const auto [after, saidAfter] = Ask(dir_.root(), {"-router", "-status"});
  EXPECT_NE(saidAfter.find(" " + std::to_string(successor.Id()) + " "), std::string::npos)
      << saidAfter;
  EXPECT_TRUE(successor.RequestStop());
  EXPECT_EQ(successor.Wait(), 0);
}

}  // namespace
}  // namespace rw::cmd
