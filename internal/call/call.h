// One call event as the softphone plugin reports it. Passed by value, never changed once built.
#pragma once

#include <string>
#include <string_view>

namespace rw::call {

// The words of the plugin and of the page's triggers; a report may bring any other text.
inline constexpr std::string_view kDirections[] = {"inbound", "outbound"};
inline constexpr std::string_view kStates[] = {"ringing", "answered"};

struct Call {
  std::string Number;     // the other party's number as reported, not normalised
  std::string Name;       // the other party's display name
  std::string Direction;  // "inbound" or "outbound" (free text)
  std::string State;      // "ringing" or "answered" (free text)
};

}  // namespace rw::call
