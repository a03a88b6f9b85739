#include "platform/holder.h"

#include <string>
#include <vector>

namespace rw::platform {
namespace {

// "<a> (<b>)", or whichever of the two is known.
std::string both(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " (" + b + ")";
}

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

}  // namespace rw::platform
