// Who holds a listening TCP address on this machine: the user and the process behind the socket
// that listens there, as far as the system tells. The machine's router asks when it cannot bind its
// address, to say in its log and its status what stands in the way. Any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/peer.h"

namespace rw::platform {

struct AddressHolder {
  // Linux: the socket's uid; Windows: the session of the owning process.
  std::optional<UserId> user;
  // The account's name when it can be found ("alice", "DOMAIN\\bob"), else "".
  std::string userName;
  // A process that holds the socket, when it can be found.
  std::optional<std::uint32_t> process;
  // That process's name (Linux: /proc/<pid>/comm; Windows: the program's file name), else "".
  std::string processName;
};

// The holder of the socket that listens on address ("127.0.0.1:8787", "[::1]:8787", as
// http::LocalAddress writes it). A socket listening on the wildcard address of the same family
// (0.0.0.0, [::]) on that port holds it too, and so does [::] for an IPv4 address unless it takes
// IPv6 alone, as far as the system tells; an exact match comes first. An error when nothing listens
// there or the system will not say.
Result<AddressHolder> HolderOf(std::string_view address);

// What is known of h, for log lines and status: "user alice (1001), process 4242 (python3)"; the
// parts that are unknown are left out, "unknown" when nothing is.
std::string HolderText(const AddressHolder& h);

}  // namespace rw::platform
