/*
 * Issues login codes and redeems them once, remembering just their SHA-256 hashes. Issue and
 * Redeem both take the lock and drop expired entries before doing anything else, so the cap and
 * the search concern live codes alone.
 */
#include "server/login.h"

#include <algorithm>

#include "platform/random.h"

namespace rw::server {

Result<std::string> NewToken() {
  digest::Sum bytes;
  if (auto got = platform::RandomBytes(bytes); !got) return std::unexpected(got.error());
  return digest::Hex(bytes);
}

Result<std::string> LoginCodes::Issue(Clock::time_point now) {
  auto made = NewToken();
  if (!made) return made;
  const std::string& code = *made;
  std::lock_guard lock(mu_);
  forgetExpired(now);
  // New codes go to the back, so the front is the oldest; erasing before the push keeps the count
  // within the cap.
  if (codes_.size() >= kMaxOutstanding) codes_.erase(codes_.begin());
  codes_.push_back({digest::SHA256(code), now + kValidFor});
  return code;
}

bool LoginCodes::Redeem(std::string_view code, Clock::time_point now) {
  const digest::Sum hash = digest::SHA256(code);
  const std::string_view presented(reinterpret_cast<const char*>(hash.data()), hash.size());
  std::lock_guard lock(mu_);
  forgetExpired(now);
  // Every entry is compared, whichever matches, so that the time taken tells nothing.
  auto found = codes_.end();
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    const std::string_view kept(reinterpret_cast<const char*>(it->hash.data()), it->hash.size());
    if (digest::EqualConstantTime(kept, presented)) found = it;
  }
  if (found == codes_.end()) return false;
  codes_.erase(found);
  return true;
}

// The caller must hold mu_. A code issued at t0 is already gone at exactly t0 + 60 s.
void LoginCodes::forgetExpired(Clock::time_point now) {
  std::erase_if(codes_, [&](const Entry& e) { return e.expires <= now; });
}

}  // namespace rw::server
