#include "server/proof.h"

#include <gtest/gtest.h>

#include <string>

namespace rw::server {
namespace {

const std::string kChallenge(64, 'c');
const std::string kAddress = "127.0.0.1:8787";

// Only the reply that the server writes for the same secret, challenge and address proves
// anything; whatever else answers at the address (another program, an older server, a proxy's
// error page) proves nothing, however close its body comes.
TEST(ProofTest, OnlyTheServersOwnReplyProvesTheSecret) {
  const std::string proof = Proof("s3cret", kChallenge, kAddress);
  ASSERT_TRUE(IsChallenge(proof)) << "64 lowercase hexadecimal digits";
  EXPECT_EQ(ProofReply(proof), "{\"proof\":\"" + proof + "\"}");
  EXPECT_TRUE(Proves(ProofReply(proof) + "\n", "s3cret", kChallenge, kAddress));
  EXPECT_TRUE(
      Proves(" {\"other\": 1, \"proof\": \"" + proof + "\"} ", "s3cret", kChallenge, kAddress));
  for (const std::string& body :
       {std::string(), std::string("null"), std::string("{}"), std::string("{\"proof\":\"\"}"),
        "[\"" + proof + "\"]", "{\"proof\":\"" + proof.substr(1) + "\"}",
        "{\"proof\":\"" + proof + "\"} trailing", std::string("{\"Proof\":1}"),
        "{\"proof\":\"" + Proof("s3cret", kChallenge, "127.0.0.1:1") + "\"}",
        "{\"proof\":\"" + Proof("other", kChallenge, kAddress) + "\"}"}) {
    EXPECT_FALSE(Proves(body, "s3cret", kChallenge, kAddress)) << body;
  }
}

// A login code goes into the page's address: nothing but a token of the expected form does.
TEST(ProofTest, ALoginCodeIsTakenOnlyInItsExpectedForm) {
  const std::string code(64, 'e');
  EXPECT_EQ(LoginCodeReply(code), "{\"code\":\"" + code + "\"}");
  EXPECT_EQ(LoginCodeOf(LoginCodeReply(code) + "\n"), code);
  for (const std::string& body :
       {std::string(), std::string("{}"), "{\"code\":\"" + code.substr(1) + "\"}",
        "{\"code\":\"" + std::string(64, 'E') + "\"}", "{\"code\":\"" + code + "#x\"}",
        "{\"code\":\"" + code + "\"", "\"" + code + "\"", "{\"code\":[\"" + code + "\"]}"}) {
    EXPECT_EQ(LoginCodeOf(body), "") << body;
  }
}

}  // namespace
}  // namespace rw::server
