// The owner check that both ends' connection filters make: the connector's, which serves its own
// user alone, and the router's hand-over, which passes each connection to its owner's connector.
// The owner is asked of the system (platform::ConnectionOwner, or a test's stand-in); it may not be
// known before the client has sent something.
//
// Threads: AdmitOwner is a plain function, called on whichever thread runs the filter; what it is
// given to call runs on that thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "errors/error.h"
#include "http/http.h"
#include "platform/peer.h"

namespace rw::router {

// Who owns a connection: platform::ConnectionOwner, or a test's stand-in.
using OwnerOf = std::function<Result<platform::UserId>(platform::SocketHandle)>;

// The owner as the log writes it: the user's number, or "unknown".
inline std::string OwnerText(const Result<platform::UserId>& owner) {
  return owner ? std::to_string(*owner) : std::string("unknown");
}

// Decides on a connection by its owner: one whose owner is known goes to serve, which admits it
// (an admission) or declines (nothing); one whose owner is not known yet, while its client has not
// spoken, is decided once it has (later: known by then, as a rule); the rest, declined or still of
// an unknown owner once heard, go to refuse with the owner as OwnerText writes it. Each caller
// keeps its own refusal and its own words for it.
template <class Serve, class Later, class Refuse>
http::Admission AdmitOwner(const Result<platform::UserId>& owner, bool heard, Serve&& serve,
                           Later&& later, Refuse&& refuse) {
  if (!owner) return heard ? refuse(OwnerText(owner)) : later();
  if (std::optional<http::Admission> admitted = serve(*owner)) return std::move(*admitted);
  return refuse(OwnerText(owner));
}

}  // namespace rw::router
