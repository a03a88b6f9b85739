#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/router_watch.h"
#include "platform/util_windows.h"

namespace rw::platform {
namespace {

// How often a wait looks for the pipe.
constexpr std::chrono::seconds kLookEvery{10};

// Whether a pipe of that name exists: WaitNamedPipe tells at once when none does, and otherwise
// connects to nothing.
bool pipeExists(const std::wstring& name) {
  return ::WaitNamedPipeW(name.c_str(), NMPWAIT_NOWAIT) || ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace

struct RouterWatch::Impl {
  std::wstring name;
  bool present = false;  // at the last look
};

RouterWatch::RouterWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RouterWatch::RouterWatch(RouterWatch&&) noexcept = default;
RouterWatch& RouterWatch::operator=(RouterWatch&&) noexcept = default;
RouterWatch::~RouterWatch() = default;

Result<RouterWatch> RouterWatch::Start(const std::string& endpoint) {
  Result<std::wstring> name = win::Widen(endpoint);
  if (!name) return Fail("watch pipe " + endpoint + ": " + name.error().message);
  auto impl = std::make_unique<Impl>();
  impl->name = std::move(*name);
  impl->present = pipeExists(impl->name);
  return RouterWatch(std::move(impl));
}

bool RouterWatch::Wait(Clock::time_point deadline) {
  for (;;) {
    const bool present = pipeExists(impl_->name);
    const bool appeared = present && !impl_->present;
    impl_->present = present;
    if (appeared) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto nap = std::min<Clock::duration>(kLookEvery, deadline - now);
    ::Sleep(static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(nap).count()));
  }
}

}  // namespace rw::platform
