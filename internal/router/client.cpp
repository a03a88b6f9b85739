#include "router/client.h"

#include <system_error>
#include <utility>

#include "router/protocol.h"

namespace rw::router {

Attempt Register(const std::string& endpoint, const std::string& listen,
                 std::chrono::milliseconds timeout, const std::function<void()>& release) {
  using Outcome = Attempt::Outcome;
  Attempt a;
  auto channel = platform::ConnectEndpoint(endpoint);
  if (!channel) {
    const auto& code = channel.error().code;
    a.outcome =
        code == std::errc::permission_denied ? Outcome::kUntrusted
        : code == std::errc::no_such_file_or_directory || code == std::errc::connection_refused
            ? Outcome::kNoRouter
            : Outcome::kFailed;
    a.detail = channel.error().message;
    return a;
  }
  a.reached = true;
  if (auto limited = channel->SetReadTimeout(timeout); !limited) {
    a.outcome = Outcome::kFailed;
    a.detail = limited.error().message;
    return a;
  }
  auto greeting = channel->ReadLine();
  if (!greeting || !greeting->starts_with(kGreeting)) {
    a.outcome = Outcome::kFailed;
    a.detail = greeting ? "the router at " + endpoint + " speaks another language"
                        : greeting.error().message;
    return a;
  }
  const std::string served = greeting->substr(kGreeting.size());
  if (served != listen) {
    a.outcome = Outcome::kOtherAddress;
    a.detail = served;
    return a;
  }
  if (auto sent = channel->WriteLine(kRegister); !sent) {
    a.outcome = Outcome::kFailed;
    a.detail = sent.error().message;
    return a;
  }
  auto reply = channel->ReadLine();
  if (reply && *reply == kRelease && release) {
    release();
    if (auto sent = channel->WriteLine(kReleased); !sent) {
      a.outcome = Outcome::kFailed;
      a.detail = sent.error().message;
      return a;
    }
    reply = channel->ReadLine();
  }
  if (!reply) {
    a.outcome = Outcome::kFailed;
    a.detail = reply.error().message;
  } else if (*reply == kRegistered) {
    // Registered, the connector waits for connections as long as the router runs.
    if (auto unlimited = channel->SetReadTimeout(std::chrono::milliseconds(0)); !unlimited) {
      a.outcome = Outcome::kFailed;
      a.detail = unlimited.error().message;
      return a;
    }
    a.outcome = Outcome::kRegistered;
    a.channel = std::move(*channel);
  } else if (reply->starts_with(kRefused)) {
    a.outcome = Outcome::kRefused;
    a.detail = reply->substr(kRefused.size());
  } else {
    a.outcome = Outcome::kFailed;
    a.detail = "the router at " + endpoint + " answered " + *reply;
  }
  return a;
}

bool AlreadyRuns(const Attempt& a) {
  return a.outcome == Attempt::Outcome::kRefused && a.detail == kAlreadyRuns;
}

bool RouterBusy(const Attempt& a) {
  using Outcome = Attempt::Outcome;
  return a.reached &&
         (a.outcome == Outcome::kFailed || (a.outcome == Outcome::kRefused && !AlreadyRuns(a)));
}

std::chrono::milliseconds RetryDelay(std::chrono::milliseconds sinceLost) {
  return sinceLost < kQuickRetriesFor ? kQuickRetry : kSlowRetry;
}

}  // namespace rw::router
