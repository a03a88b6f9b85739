// Windows tests of what HolderOf tells of the process that the TCP table names: this test process,
// a child that it starts (the recorder of the tests, suspended), and an id that no process has.
// Under Wine the table names no process for a listener (see holder_windows.h), so these go
// through HolderOfProcess with the ids themselves; every process is in session 1 there.
#include "platform/holder_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/holder.h"
#include "platform/peer.h"
#include "platform/testing_windows.h"
#include "testing/process.h"

namespace rw::platform {
namespace {

// This process's account name as GetUserNameW gives it, without its domain.
std::string ownAccount() {
  wchar_t name[256];
  DWORD size = 256;
  if (!::GetUserNameW(name, &size) || size == 0) return "";
  return testing::U8(std::wstring(name, size - 1));  // size counts the final NUL
}

TEST(HolderOfProcess, NamesTheProcessItsSessionAndItsAccount) {
  const std::string account = ownAccount();
  ASSERT_FALSE(account.empty());
  rw::testing::ChildOptions opts;
  opts.suspended = true;
  rw::testing::Process child =
      rw::testing::Process::Start({std::filesystem::absolute(RINGWARD_RECORDER).string()}, opts);
  ASSERT_TRUE(child);

  struct Case {
    const char* what;
    std::uint32_t pid;
    std::string program;  // "" for a process that is not there, of which nothing more is known
  };
  const Case cases[] = {
      {"this process", static_cast<std::uint32_t>(::GetCurrentProcessId()), RINGWARD_TEST_PROGRAM},
      {"a child", static_cast<std::uint32_t>(child.Id()),
       std::filesystem::path(RINGWARD_RECORDER).filename().string()},
      // Process ids are multiples of 4 and this one is far above any in use.
      {"no process", 0xFFFFFFF0u, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AddressHolder h = HolderOfProcess(c.pid);
    EXPECT_EQ(h.process, c.pid);
    EXPECT_EQ(h.processName, c.program);
    if (c.program.empty()) {
      EXPECT_EQ(h.user, std::nullopt);
      EXPECT_EQ(h.userName, "");
      continue;
    }
    EXPECT_EQ(h.user, OwnUser());
    // "DOMAIN\name", or the name alone for an account of no domain.
    EXPECT_TRUE(h.userName == account || h.userName.ends_with("\\" + account))
        << h.userName << " for " << account;
  }
}

}  // namespace
}  // namespace rw::platform
