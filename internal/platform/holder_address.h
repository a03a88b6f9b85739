// The address that HolderOf is given, taken apart for the platform files: shared so that both read
// the same texts the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rw::platform {

struct AddressText {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool v6 = false;  // written in brackets
};

// "127.0.0.1:8787" or "[::1]:8787" as host and port (1 to 65535); nothing for another form.
std::optional<AddressText> SplitAddress(std::string_view address);

}  // namespace rw::platform
