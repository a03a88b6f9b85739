// Tests only: tests that need root (throw-away users, root-owned folders) on Linux. Elsewhere they
// are skipped with the reason; under CI (the variable CI set), whose machines run as root, a
// missing root is a failure instead, so that they can never pass there without running.
#pragma once

#include <string>

namespace rw::testing {

// "" when the test process runs as root; else why the test cannot run (and, under CI, a failure
// of the current test).
std::string NeedRoot();

}  // namespace rw::testing
