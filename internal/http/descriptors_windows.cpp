#include "http/descriptors.h"

namespace rw::http::descriptors {

// Windows counts sockets as kernel handles, with no per-process limit to keep under.
std::optional<Usage> Count() {
  return std::nullopt;
}

}  // namespace rw::http::descriptors
