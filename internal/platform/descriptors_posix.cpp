#include <sys/resource.h>

#include <filesystem>
#include <system_error>

#include "platform/descriptors.h"

namespace rw::platform {

std::optional<DescriptorUsage> CountDescriptors() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  DescriptorUsage u{static_cast<std::size_t>(lim.rlim_cur), 0};
  // The system's list of open descriptors, which holds one for the listing itself; where there is
  // none, the three standard streams at least.
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) it = std::filesystem::directory_iterator("/dev/fd", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ++u.open;
  u.open = ec || u.open == 0 ? 3 : u.open - 1;
  return u;
}

}  // namespace rw::platform
