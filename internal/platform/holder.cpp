/*
 * Words what is known of an address's holder, and takes a textual address apart into host and
 * port. Neither function touches the system or shares state. HolderOf relies on SplitAddress
 * before it queries any sockets, and HolderText formats the kind of result it returns.
 */
#include "platform/holder.h"

#include <charconv>
#include <string>
#include <vector>

#include "platform/holder_address.h"

namespace rw::platform {
namespace {

// "<a> (<b>)", or whichever of the two is known.
std::string both(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " (" + b + ")";
}

// Tests presence, not value, so uid 0 gives "0" and counts as known.
std::string number(const std::optional<std::uint32_t>& n) {
  return n ? std::to_string(*n) : std::string();
}

}  // namespace

std::string HolderText(const AddressHolder& h) {
  // A user by name first, as people know users; a process by id first, as tools list processes.
  std::vector<std::string> parts;
  if (std::string user = both(h.userName, number(h.user)); !user.empty()) {
    parts.push_back("user " + user);
  }
  if (std::string process = both(number(h.process), h.processName); !process.empty()) {
    parts.push_back("process " + process);
  }
  if (parts.empty()) return "unknown";
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) out += ", " + parts[i];
  return out;
}

std::optional<AddressText> SplitAddress(std::string_view address) {
  AddressText out;
  std::string_view port;
  if (address.starts_with('[')) {
    const auto close = address.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8787" close is 4: the host is the 3 characters from 1, the port starts at 6.
    out.host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    out.v6 = true;
  } else {
    // The host isn't checked here: "::1:8787" splits into "::1" with v6 false, which the IPv4
    // parse in parseAddress then refuses.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first non-digit, so the end test refuses "80x"; the range test keeps
  // 65537 from wrapping to 1 in the cast.
  if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
    return std::nullopt;
  }
  out.port = static_cast<std::uint16_t>(number);
  return out;
}

}  // namespace rw::platform
