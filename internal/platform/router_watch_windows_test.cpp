#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "platform/router_watch.h"
#include "platform/util_windows.h"

namespace rw::platform {
namespace {

using namespace std::chrono_literals;

// A pipe made by this process under name, for as long as it lives.
win::Handle makePipe(const std::string& name) {
  const std::wstring wide = win::Widen(name).value();
  return win::Handle(::CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX,
                                        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                        4096, 4096, 0, nullptr));
}

// Whether a wait ends before its deadline: when the pipe comes after the watch started, and only
// then.
TEST(RouterWatch, EndsItsWaitWhenThePipeAppears) {
  struct Case {
    const char* name;
    bool before;  // the pipe is there when the watch starts
    bool after;   // and once it has started
    bool ends;
  };
  const Case cases[] = {
      {"the pipe is made", false, true, true},
      {"no pipe", false, false, false},
      {"the pipe was there already", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name =
        R"(\\.\pipe\ringward-watch-test-)" + std::to_string(::GetCurrentProcessId());
    win::Handle pipe;
    if (c.before) pipe = makePipe(name);
    auto watch = RouterWatch::Start(name);
    ASSERT_TRUE(watch) << watch.error().message;
    if (c.after && !pipe) pipe = makePipe(name);
    ASSERT_EQ(static_cast<bool>(pipe), c.after);
    const auto deadline = RouterWatch::Clock::now() + (c.ends ? 30s : 300ms);
    EXPECT_EQ(watch->Wait(deadline), c.ends);
  }
}

}  // namespace
}  // namespace rw::platform
