/*
 * Runs the inotify watch against real folders, sockets and renames in a temporary directory. The
 * table test prepares a state, starts a watch, makes one change and only then waits, so an
 * expected event is already queued when the wait begins. Two further tests cover a watched folder
 * that is removed and an endpoint whose existing ancestor is too far up.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/router_watch.h"
#include "testing/files.h"

namespace rw::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A socket file at path, as a router's bind makes it; the descriptor is closed, the file stays.
void bindSocket(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array holds keeps the last zero of the cleared address as
  // terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

// What is there before the watch starts, what happens after, and whether a wait then ends before
// its deadline. The endpoint is <root>/run/ringward/router.sock.
TEST(RouterWatch, EndsItsWaitForWhatAppearsOnTheWayToTheEndpointAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& run)> before;  // run: <root>/run
    std::function<void(const fs::path& run)> after;
    bool ends;
  };
  const auto none = [](const fs::path&) {};
  const auto folder = [](const fs::path& run) { fs::create_directories(run / "ringward"); };
  // Where the endpoint's folder is missing, the watch sits on a folder above and waits for the
  // next name down: "ringward" in run, or "run" in the root once run itself is removed.
  const Case cases[] = {
      {"the endpoint's folder is made", none, folder, true},
      {"the folder above that is made", [](const fs::path& run) { fs::remove(run); },
       [](const fs::path& run) { fs::create_directory(run); }, true},
      {"the router binds", folder,
       [](const fs::path& run) { bindSocket(run / "ringward/router.sock"); }, true},
      {"the endpoint is renamed into place", folder,
       [](const fs::path& run) {
         // Creating "new" queues an event under a name that does not match; the rename then brings
         // one for router.sock, which ends the wait.
         rw::testing::Put(run / "ringward/new", "");
         fs::rename(run / "ringward/new", run / "ringward/router.sock");
       },
       true},
      {"the folder's mode changes", folder,
       [](const fs::path& run) {
         // This event concerns the watched folder itself and carries no name, which is enough to
         // end the wait.
         fs::permissions(run / "ringward", fs::perms::group_write, fs::perm_options::remove);
       },
       true},
      {"nothing happens", folder, none, false},
      {"another socket in the folder", folder,
       [](const fs::path& run) { bindSocket(run / "ringward/other.sock"); }, false},
      {"another folder beside the missing one", none,
       [](const fs::path& run) { fs::create_directory(run / "elsewhere"); }, false},
      {"a file beside the endpoint changes", folder,
       [](const fs::path& run) {
         // Both the creation and the chmod are reported under the name "log", so the wait reads
         // them and goes on to its deadline.
         rw::testing::Put(run / "ringward/log", "");
         ::chmod((run / "ringward/log").c_str(), 0600);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rw::testing::TempDir dir("router-watch");
    const fs::path run = dir.root() / "run";
    fs::create_directories(run);
    c.before(run);
    auto watch = RouterWatch::Start((run / "ringward/router.sock").string());
    ASSERT_TRUE(watch) << watch.error().message;
    c.after(run);
    // A wait that ends returns at once; one that does not, at its deadline.
    const auto deadline = RouterWatch::Clock::now() + (c.ends ? 30s : 300ms);
    EXPECT_EQ(watch->Wait(deadline), c.ends);
    // Returning false too early would also satisfy the check above, so the clock must show that
    // the deadline was really reached.
    if (!c.ends) {
      EXPECT_GE(RouterWatch::Clock::now(), deadline) << "a wait that ends says so";
    }
  }
}

// The first wait reads the removal from the queue and notes that the folder is gone. The second
// has to return from that note alone, since no new event will come.
TEST(RouterWatch, AFolderThatGoesEndsEveryWaitAfter) {
  rw::testing::TempDir dir("router-watch");
  fs::create_directories(dir.root() / "ringward");
  auto watch = RouterWatch::Start((dir.root() / "ringward/router.sock").string());
  ASSERT_TRUE(watch) << watch.error().message;
  fs::remove(dir.root() / "ringward");
  EXPECT_TRUE(watch->Wait(RouterWatch::Clock::now() + 30s));
  EXPECT_TRUE(watch->Wait(RouterWatch::Clock::now() + 30s)) << "a new watch is needed";
}

TEST(RouterWatch, LooksOnlyAFewFoldersUp) {
  rw::testing::TempDir dir("router-watch");
  fs::path deep = dir.root();
  // The search tries eight folders, from the one with twelve missing levels up to the one with
  // five, so it gives up before it reaches the existing root.
  for (int i = 0; i < 12; ++i) deep /= "missing";
  const auto watch = RouterWatch::Start((deep / "router.sock").string());
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().code, std::errc::no_such_file_or_directory) << watch.error().message;
}

}  // namespace
}  // namespace rw::platform
