#include <sys/resource.h>

#include <filesystem>
#include <system_error>

#include "http/descriptors.h"

namespace rw::http::descriptors {

std::optional<Usage> Count() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  Usage u{static_cast<std::size_t>(lim.rlim_cur), 0};
  // The system's list of open descriptors, which holds one for the listing itself; where there is
  // none, the three standard streams at least.
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) it = std::filesystem::directory_iterator("/dev/fd", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ++u.open;
  u.open = ec || u.open == 0 ? 3 : u.open - 1;
  return u;
}

}  // namespace rw::http::descriptors
