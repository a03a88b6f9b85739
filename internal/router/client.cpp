#include "router/client.h"

#include <system_error>
#include <utility>

#include "router/protocol.h"

namespace rw::router {

Attempt Register(const std::string& endpoint, const std::string& listen) {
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
  if (!reply) {
    a.outcome = Outcome::kFailed;
    a.detail = reply.error().message;
  } else if (*reply == kRegistered) {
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

}  // namespace rw::router
