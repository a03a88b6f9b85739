// The registration between a user's connector and the machine's router, line by line: the router
// greets with the address it serves, the connector asks to register (or hangs up when it serves
// another address), the router answers (first asking the connector to let go of the address, when
// that connector holds it); from then on the router hands connections over and the
// registration lasts while the channel is open.
#pragma once

#include <string_view>

namespace rw::router {

// The router's first line: this, then the address it serves as http::LocalAddress writes it.
inline constexpr std::string_view kGreeting = "ringward-router 1 listen ";
inline constexpr std::string_view kRegister = "register";
inline constexpr std::string_view kRegistered = "registered";
// The refusal: this, then the reason.
inline constexpr std::string_view kRefused = "refused ";
inline constexpr std::string_view kAlreadyRuns = "a connector of this user already runs";
inline constexpr std::string_view kNotListening = "the router does not hold its address yet";
// Asked of the connector that holds the address itself, by a router that cannot bind it: the
// connector lets it go and says so, the router binds it at once and answers as to "register".
inline constexpr std::string_view kRelease = "release";
inline constexpr std::string_view kReleased = "released";

// The router's reply to a connection of a user without a registered connector.
inline constexpr std::string_view kNoConnector = "no connector is running for this user";
// Its reply to a connection of a user who has too many waiting in the router already.
inline constexpr std::string_view kTooManyWaiting = "too many connections of this user are waiting";

}  // namespace rw::router
