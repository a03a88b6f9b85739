// The connector's side of the registration with the machine's router.
#pragma once

#include <string>

#include "platform/handover.h"

namespace rw::router {

struct Attempt {
  enum class Outcome {
    kRegistered,    // channel is the registration
    kNoRouter,      // nothing at the endpoint, or nothing listening there
    kUntrusted,     // an endpoint that the administrator did not make: detail says why
    kOtherAddress,  // a router that serves another address (detail)
    kRefused,       // the router refused: detail says why (another connector of this user)
    kFailed,        // the registration broke off: detail says how
  };
  Outcome outcome = Outcome::kNoRouter;
  std::string detail;
  platform::Channel channel;
};

// One try at registering with the router at endpoint for the address listen (as
// http::LocalAddress writes it).
Attempt Register(const std::string& endpoint, const std::string& listen);

}  // namespace rw::router
