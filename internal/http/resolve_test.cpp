#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "http/http.h"

namespace rw::http {
namespace {

// Every address that page mode must look at for a listening address: the one a client reaches
// first, then the others the name stands for, none twice. A literal stands for itself alone, an
// IPv4 address mapped into IPv6 written as IPv4.
TEST(HttpResolve, LocalAddressesOfALiteralAreItAlone) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:8787", "127.0.0.1:8787"},
      {":80", "127.0.0.1:80"},
      {"0.0.0.0:80", "127.0.0.1:80"},
      {"[::]:80", "[::1]:80"},
      {"[::1]:9", "[::1]:9"},
      {"[::ffff:127.0.0.2]:80", "127.0.0.2:80"},
  };
  for (const auto& [listen, want] : cases) {
    auto got = LocalAddresses(listen);
    ASSERT_TRUE(got.has_value()) << listen << ": " << got.error().message;
    EXPECT_EQ(*got, std::vector{want}) << listen;
  }
}

// Browsers take "localhost" to both loopback addresses, whatever the hosts file says: both are
// named, each once, the IPv4 one first as Listen binds it.
TEST(HttpResolve, LocalhostNamesBothLoopbacksOnce) {
  for (const std::string listen : {"localhost:8787", "LocalHost:8787"}) {
    auto got = LocalAddresses(listen);
    ASSERT_TRUE(got.has_value()) << listen << ": " << got.error().message;
    ASSERT_FALSE(got->empty()) << listen;
    EXPECT_EQ(got->front(), "127.0.0.1:8787") << listen;
    EXPECT_EQ(std::count(got->begin(), got->end(), "[::1]:8787"), 1) << listen;
    auto sorted = *got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << listen;
  }
}

}  // namespace
}  // namespace rw::http
