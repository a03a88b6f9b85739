// One-time login codes: how page mode opens the page without the key standing in any address.
// Page mode, once this server has proved that it holds the key, asks it for a code on the same
// connection; the page that the browser then loads trades the code for the key at its own server.
// A code is good once, for kValidFor at most, and only at the server that remembers it: whatever
// else sees it (a program that took the address meanwhile, the browser's history) can do nothing
// with it.
//
// Threads: any number of connection threads may call every member at once; mu_ guards codes_.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "digest/digest.h"
#include "errors/error.h"

namespace rw::server {

// 32 bytes from the system's secure random source in hexadecimal: 64 lowercase digits, as
// IsChallenge (server.h) expects. Page mode's challenges and the login codes are made so.
Result<std::string> NewToken();

class LoginCodes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kValidFor{60};
  // Codes given out and not yet used; beyond, the oldest is forgotten.
  static constexpr std::size_t kMaxOutstanding = 16;

  // A new code: 64 lowercase hexadecimal digits from the system's secure random source.
  Result<std::string> Issue(Clock::time_point now = Clock::now());
  // Whether code is one given out less than kValidFor before now and not used since; it is used
  // up either way.
  bool Redeem(std::string_view code, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    digest::Sum hash;  // of the code: what is kept never opens the page by itself
    Clock::time_point expires;
  };
  void forgetExpired(Clock::time_point now);

  std::mutex mu_;
  std::vector<Entry> codes_;  // oldest first
};

}  // namespace rw::server
