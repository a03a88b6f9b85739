/*
 * Tables of accepted and refused inputs fix the rules of three request checks: the host asked for
 * against the listen address, the browser's site and origin against that host, and the
 * Authorization header against the secret. The loops use EXPECT and print the inputs, so one
 * failing row does not hide the others.
 */
#include "server/guard.h"

#include <gtest/gtest.h>

#include <string>

namespace rw::server {
namespace {

TEST(HostAllowed, OnlyNamesThatNoOtherSiteCanRebind) {
  struct Case {
    std::string host, listen;
    bool want;
  } cases[] = {
      {"127.0.0.1:8787", "127.0.0.1:8787", true},
      {"127.0.0.1", "127.0.0.1:8787", true},
      {"127.1.2.3:80", "127.0.0.1:8787", true},
      {"[::1]:8787", "127.0.0.1:8787", true},
      {"[::ffff:127.0.0.1]:8787", "127.0.0.1:8787", true},
      {"localhost:8787", "127.0.0.1:8787", true},
      {"LocalHost", "127.0.0.1:8787", true},
      {"pc-accueil:8787", "pc-accueil:8787", true},
      {"192.168.1.20:8787", "0.0.0.0:8787", true},
      {"[fe80::1]:8787", "[::]:8787", true},
      {"10.0.0.5:8787", ":8787", true},
      {"attacker.example:8787", "127.0.0.1:8787", false},
      {"attacker.example:8787", "0.0.0.0:8787", false},
      {"localhost.attacker.example", "127.0.0.1:8787", false},
      {"127.0.0.1.nip.example", "127.0.0.1:8787", false},
      {"192.168.1.20:8787", "127.0.0.1:8787", false},
      {"", "127.0.0.1:8787", false},
      {"[::1%25lo]:8787", "127.0.0.1:8787", false},
      {"0x7f.1:8787", "127.0.0.1:8787", false},
      {"127.1:8787", "127.0.0.1:8787", false},
      {"127.0.0.01:8787", "127.0.0.1:8787", false},
      {"0177.0.0.1:8787", "0.0.0.0:8787", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostAllowed(c.host, c.listen), c.want) << c.host << " listening on " << c.listen;
  }
}

TEST(SameSite, RefusesCrossSiteBrowsersAndLetsToolsThrough) {
  struct Case {
    std::string site;
    bool hasOrigin;
    std::string origin, host;
    bool want;
  } cases[] = {
      {"", false, "", "127.0.0.1:8787", true},
      {"same-origin", true, "http://127.0.0.1:8787", "127.0.0.1:8787", true},
      {"none", false, "", "127.0.0.1:8787", true},
      {"cross-site", false, "", "127.0.0.1:8787", false},
      {"same-site", true, "http://127.0.0.1:8787", "127.0.0.1:8787", false},
      {"", true, "https://evil.example", "127.0.0.1:8787", false},
      {"", true, "http://127.0.0.1:9999", "127.0.0.1:8787", false},
      {"", true, "null", "127.0.0.1:8787", false},
      {"", true, "", "127.0.0.1:8787", false},
      {"", true, "http://localhost:8787", "localhost:8787", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameSite(c.site, c.hasOrigin, c.origin, c.host), c.want)
        << "site=" << c.site << " origin=" << c.origin << " host=" << c.host;
  }
}

// The near misses include a key wrong in just its first or just its last character, one too short,
// one too long and one with text after it.
TEST(KeyMatches, OnlyTheSecretAsABearerKey) {
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string header;
    bool want;
  } cases[] = {
      {"Bearer " + secret, true},
      {"bearer " + secret, true},
      {"BEARER\t  " + secret, true},
      {"", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer" + secret, false},
      {"Basic " + secret, false},
      {"Bearer " + secret.substr(1), false},
      {"Bearer " + secret + "0", false},
      {"Bearer " + secret + secret, false},
      {"Bearer " + secret.substr(0, 47) + "0", false},
      {"Bearer 1" + secret.substr(1), false},
      {"Bearer " + secret + " x", false},
      {"Bearer " + std::string(48, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyMatches(c.header, secret), c.want) << c.header;
  // An empty secret matches nothing, not even an equally empty key.
  EXPECT_FALSE(KeyMatches("Bearer ", ""));
  EXPECT_FALSE(KeyMatches("Bearer x", ""));
}

}  // namespace
}  // namespace rw::server
