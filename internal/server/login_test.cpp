/*
 * Checks the lifetime, single use and cap of login codes. The times are passed in, so expiry is
 * tested without waiting.
 */
#include "server/login.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace rw::server {
namespace {

using namespace std::chrono_literals;

TEST(LoginCodes, EachCodeOpensOnceWithinItsMinute) {
  LoginCodes codes;
  const auto t0 = LoginCodes::Clock::time_point{} + 1h;
  auto first = codes.Issue(t0);
  auto second = codes.Issue(t0);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{64}"))) << *first;
  EXPECT_NE(*first, *second);

  // The wrong codes are tried first: the real one redeemed below shows that failed attempts use
  // nothing up.
  EXPECT_FALSE(codes.Redeem("", t0));
  EXPECT_FALSE(codes.Redeem(std::string(64, '0'), t0));
  EXPECT_FALSE(codes.Redeem(first->substr(0, 63), t0)) << "a part of a code is no code";
  EXPECT_TRUE(codes.Redeem(*first, t0 + 59s));
  EXPECT_FALSE(codes.Redeem(*first, t0 + 59s)) << "used up";
  EXPECT_FALSE(codes.Redeem(*second, t0 + LoginCodes::kValidFor)) << "expired";
}

TEST(LoginCodes, BeyondTheOutstandingCapTheOldestIsForgotten) {
  LoginCodes codes;
  const auto t0 = LoginCodes::Clock::time_point{} + 1h;
  std::vector<std::string> issued;
  // The <= issues 17 codes, one beyond the cap of 16, so the first is forgotten and the other 16
  // still redeem.
  for (std::size_t i = 0; i <= LoginCodes::kMaxOutstanding; ++i) issued.push_back(*codes.Issue(t0));
  EXPECT_FALSE(codes.Redeem(issued.front(), t0));
  for (std::size_t i = 1; i < issued.size(); ++i) EXPECT_TRUE(codes.Redeem(issued[i], t0)) << i;
}

}  // namespace
}  // namespace rw::server
