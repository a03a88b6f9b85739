#include "digest/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace rw::digest {
namespace {

std::string bytes(std::size_t n, char c) {
  return std::string(n, c);
}

// The published test vectors: FIPS 180-4's examples, and RFC 4231's cases for HMAC-SHA-256
// (keys shorter than a block, of a block's size and longer, which are hashed first).
TEST(Digest, MatchesThePublishedVectors) {
  const struct {
    std::string data, want;
  } sums[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The third is 56 bytes: its length no longer fits the first block's padding.
  for (const auto& s : sums) EXPECT_EQ(Hex(SHA256(s.data)), s.want) << s.data.substr(0, 20);
  const struct {
    std::string key, data, want;
  } macs[] = {
      {bytes(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {bytes(20, '\xaa'), bytes(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {bytes(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {bytes(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& m : macs) EXPECT_EQ(Hex(HMACSHA256(m.key, m.data)), m.want) << m.data;
}

TEST(Digest, EqualConstantTimeComparesWholeTexts) {
  EXPECT_TRUE(EqualConstantTime("", ""));
  EXPECT_TRUE(EqualConstantTime("abc", "abc"));
  EXPECT_FALSE(EqualConstantTime("abc", "abd"));
  EXPECT_FALSE(EqualConstantTime("abc", "ab"));
  EXPECT_FALSE(EqualConstantTime("", "a"));
}

}  // namespace
}  // namespace rw::digest
