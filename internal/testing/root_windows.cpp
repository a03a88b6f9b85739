#include "testing/root.h"

namespace rw::testing {

// The Windows tests make no users and no folders that only the system may own: the router's pipe
// carries its owner in the security descriptor that it is created with.
std::string NeedRoot() {
  return {};
}

}  // namespace rw::testing
