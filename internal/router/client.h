// The connector's side of the registration with the machine's router. Any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
  // Whether a router was reached at the endpoint (one the administrator made), whatever came of
  // it after.
  bool reached = false;
  // The version that the router's greeting gave (empty when it gave none).
  std::string routerVersion;
};

// How long a registration waits for each of the router's lines. Where the service manager holds
// the endpoint (systemd's socket), a connection is taken at once even while the router restarts,
// and the greeting comes once the new router runs: a few seconds at worst.
inline constexpr std::chrono::milliseconds kRegistrationTimeout{10'000};

// One try at registering with the router at endpoint for the address listen (as
// http::LocalAddress writes it), waiting timeout at most for each of the router's lines. When the
// router asks this connector to let go of the address (it holds it, and the router cannot bind it
// until it does), release is called first, and must return once nothing of this process listens
// there any more. version: the connector's, told to the router. replacing: the process id of the
// registered connector that started this one to replace it (0: none). A router that serves another
// address is told so, with listen, before the hang-up.
Attempt Register(const std::string& endpoint, const std::string& listen,
                 std::chrono::milliseconds timeout = kRegistrationTimeout,
                 const std::function<void()>& release = {}, std::string_view version = {},
                 std::uint32_t replacing = 0);

// What the router at endpoint answered to a question other than registering.
struct Answer {
  enum class Outcome {
    kAnswered,  // lines hold the answer
    kNoRouter,  // nothing at the endpoint, nothing listening there, or it is not to be trusted
    kRefused,   // the router refused: detail says why
    kFailed,    // the exchange broke off: detail says how
  };
  Outcome outcome = Outcome::kNoRouter;
  std::vector<std::string> lines;
  std::string detail;
};
// The router's status, as lines of text (see Router).
Answer AskStatus(const std::string& endpoint,
                 std::chrono::milliseconds timeout = kRegistrationTimeout);
// Asks the router to tell every registered connector to stop (an administrator only); the answer's
// single line says how many were told.
Answer StopConnectors(const std::string& endpoint,
                      std::chrono::milliseconds timeout = kRegistrationTimeout);

// Whether the router refused a because this user's connector runs already: no later try can
// succeed while it does.
bool AlreadyRuns(const Attempt& a);
// Whether a is a router's that holds (or is about to hold) the address but did not register this
// connector this time: it refused for another reason, or broke off (as it does when too many of
// this user's channels wait to register). Binding the address would fail; a later try may not.
bool RouterBusy(const Attempt& a);

// Why a registered connector of version own is to restart into the program installed now: an
// upgrade replaced its program file (replaced, and not gone: something to restart into), or the
// router runs a newer version than own and no restart was made for that version yet (restartedFor),
// which would only start the same program again. Empty when it is not to restart.
std::string RestartReason(bool replaced, bool gone, std::string_view own,
                          std::string_view routerVersion, std::string_view restartedFor);

// How long a connector waits before its next try, sinceLost after losing its router (or, at
// start, after its first try): often at first, as a router that restarts is back within moments,
// then once a second while a router is there that did not take it.
inline constexpr std::chrono::milliseconds kQuickRetry{100};
inline constexpr std::chrono::milliseconds kQuickRetriesFor{5000};
inline constexpr std::chrono::milliseconds kSlowRetry{1000};
std::chrono::milliseconds RetryDelay(std::chrono::milliseconds sinceLost);

// Once the quick tries are over and no router is there, a connector waits for one to appear at
// the endpoint (platform::RouterWatch) instead of trying again; it tries anyway after this long,
// so that news that went astray costs a minute at most.
inline constexpr std::chrono::seconds kRouterWatchLimit{60};

}  // namespace rw::router
