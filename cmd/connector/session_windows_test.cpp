// End-to-end test on Windows of the end of a session: the windowless connector, which has no
// console, must hear log-off and shut-down through its hidden window, log "shutting down" and end
// with status 0. Under Wine, "wineboot --end-session" sends those messages to every top-level
// window, so this test runs alone (RUN_SERIAL) inside the display of scripts/test-windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/testing_windows.h"
#include "testing/connector.h"
#include "testing/files.h"
#include "testing/http.h"

namespace rw::cmd {
namespace {

namespace fs = std::filesystem;
using platform::testing::U8;
using rw::testing::Connector;

TEST(SessionTest, EndOfSessionStopsTheConnectorCleanly) {
  wchar_t buf[MAX_PATH + 1];
  const fs::path wineboot =
      fs::path(std::wstring(buf, ::GetSystemDirectoryW(buf, MAX_PATH + 1))) / "wineboot.exe";
  if (!fs::exists(wineboot)) GTEST_SKIP() << "the end of a session is sent by Wine's wineboot";

  rw::testing::TempDir dir("session", rw::testing::TempDir::Name::kAccented);
  const fs::path config = dir.root() / "config.json";
  const std::string listen = "127.0.0.1:" + std::to_string(rw::testing::FreePort());
  Connector c({"-config", U8(config), "-listen", listen}, dir.root() / "stderr.txt");
  ASSERT_TRUE(c.AwaitServing(static_cast<std::uint16_t>(std::stoi(listen.substr(10)))));
  ASSERT_TRUE(c.AwaitStoppable()) << "no hidden window: is there a display?";

  std::wstring line = L"wineboot --end-session";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(wineboot.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &pi));
  ::CloseHandle(pi.hThread);
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  ::CloseHandle(pi.hProcess);

  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  const std::string log = rw::testing::Slurp(dir.root() / "connector.log");
  EXPECT_NE(log.find("level=INFO msg=\"shutting down\"\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace rw::cmd
