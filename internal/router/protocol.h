// The registration between a user's connector and the machine's router, line by line: the router
// greets with the address it serves and its version, the connector asks to register (or says that
// it serves another address, and hangs up), the router answers (first asking the connector to let
// go of the address, when that connector holds it); from then on the router hands connections over,
// with a notice now and then, and the registration lasts while the channel is open. Other clients
// ask for the router's status, or (an administrator) that every connector stop, instead of
// registering.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rw::router {

// The router's first line: "ringward-router 2 listen <address> version <version>", the address as
// http::LocalAddress writes it. Routers of the first protocol sent "ringward-router 1 listen
// <address>" alone, and took "register" alone.
inline constexpr std::string_view kGreeting = "ringward-router 2 ";
inline constexpr std::string_view kFirstGreeting = "ringward-router 1 listen ";
struct Greeting {
  int protocol = 2;
  std::string listen;
  std::string version;  // empty from a router of the first protocol
};
std::string WriteGreeting(std::string_view listen, std::string_view version);
// Fields that a later protocol adds are skipped; nothing when line is no router's greeting.
std::optional<Greeting> ParseGreeting(std::string_view line);

// "register <version>": the connector's version ("register" alone to the first protocol, and from
// connectors that spoke it); "register <version> replacing <pid>" from the program that a
// connector of that process id started to replace it (Windows): the registration passes to it, and
// the one replaced is told kReplaced.
inline constexpr std::string_view kRegister = "register";
inline constexpr std::string_view kReplacing = " replacing ";
inline constexpr std::string_view kReplaced = "replaced";
inline constexpr std::string_view kRegistered = "registered";
// The refusal: this, then the reason.
inline constexpr std::string_view kRefused = "refused ";
inline constexpr std::string_view kAlreadyRuns = "a connector of this user already runs";
inline constexpr std::string_view kNotListening = "the router does not hold its address yet";
// Asked of the connector that holds the address itself, by a router that cannot bind it: the
// connector lets it go and says so, the router binds it at once and answers as to "register".
inline constexpr std::string_view kRelease = "release";
inline constexpr std::string_view kReleased = "released";
// Said instead of registering by a connector whose address is another: this, then its address.
inline constexpr std::string_view kOtherAddress = "other-address ";

// A registered connector's line to the router: "version <version>", its version now (after it
// restarted into a newer program on the same registration).
inline constexpr std::string_view kVersionLine = "version ";
// The router's notice to a registered connector: stop, as the program is being removed.
inline constexpr std::string_view kStop = "stop";

// Asked instead of registering: the router answers with the lines of its status, then kEnd.
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kEnd = "end";
// Asked by an administrator instead of registering: the router tells every registered connector to
// stop and answers kStopped and how many it told, or kRefused.
inline constexpr std::string_view kStopConnectors = "stop-connectors";
inline constexpr std::string_view kStopped = "stopped ";
inline constexpr std::string_view kNotAdministrator =
    "only an administrator may stop every user's connector";

// The router's reply to a connection of a user without a registered connector.
inline constexpr std::string_view kNoConnector = "no connector is running for this user";
// Its reply to a connection of a user who has too many waiting in the router already.
inline constexpr std::string_view kTooManyWaiting = "too many connections of this user are waiting";

// Orders versions such as "0.1.9" and "0.2.0": dot-separated parts, numbers by value, other parts
// as text, a missing part before any other; below zero when a comes first.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace rw::router
