/*
 * Decides by the effective user ID; the failure added under CI does not end the test, so the
 * caller still receives the reason.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/env.h"
#include "testing/root.h"

namespace rw::testing {

std::string NeedRoot() {
  if (::geteuid() == 0) return {};
  const std::string why = "needs root: it makes users and root-owned folders";
  if (GetEnv("CI")) ADD_FAILURE() << why << " (CI runs as root)";
  return why;
}

}  // namespace rw::testing
