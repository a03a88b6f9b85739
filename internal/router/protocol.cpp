/*
 * Writes and parses the router's greeting and orders version strings. Parsing shortens a view from
 * the front, word by word or part by part, and copies text only when it is stored in a Greeting.
 * WriteGreeting and the later branch of ParseGreeting must agree on the layout of keys and values.
 */
#include "router/protocol.h"

#include <charconv>
#include <cstdint>

namespace rw::router {
namespace {

// The next blank-separated word of rest, taken off it.
std::string_view nextWord(std::string_view& rest) {
  const auto start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const auto end = rest.find(' ');
  const std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return word;
}

// The next dot-separated part of rest, taken off it; whether there was one.
bool nextPart(std::string_view& rest, std::string_view& part) {
  if (rest.empty()) return false;
  const auto dot = rest.find('.');
  part = rest.substr(0, dot);
  // The dot goes too, so "1." has one part, while "1..2" has an empty one in the middle.
  rest.remove_prefix(dot == std::string_view::npos ? rest.size() : dot + 1);
  return true;
}

// Nothing unless the whole part is digits that fit 64 bits; "3rc" is therefore compared as text.
std::optional<std::uint64_t> number(std::string_view part) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc() || end != part.data() + part.size() || part.empty()) return std::nullopt;
  return n;
}

}  // namespace

std::string WriteGreeting(std::string_view listen, std::string_view version) {
  std::string line(kGreeting);
  line += "listen ";
  line += listen;
  line += " version ";
  line += version.empty() ? std::string_view("unknown") : version;
  return line;
}

std::optional<Greeting> ParseGreeting(std::string_view line) {
  Greeting g;
  if (line.starts_with(kFirstGreeting)) {
    g.protocol = 1;
    g.listen = line.substr(kFirstGreeting.size());
    if (g.listen.empty()) return std::nullopt;
    return g;
  }
  if (!line.starts_with(kGreeting)) return std::nullopt;
  std::string_view rest = line.substr(kGreeting.size());
  for (;;) {
    const std::string_view key = nextWord(rest);
    if (key.empty()) break;
    // Taken even for an unknown key, which keeps the pairs in step; of a repeated key the last
    // value wins.
    const std::string_view value = nextWord(rest);
    if (key == "listen") g.listen = value;
    if (key == "version") g.version = value;
  }
  if (g.listen.empty()) return std::nullopt;
  return g;
}

int CompareVersions(std::string_view a, std::string_view b) {
  for (;;) {
    std::string_view pa, pb;
    const bool hasA = nextPart(a, pa);
    const bool hasB = nextPart(b, pb);
    if (!hasA && !hasB) return 0;
    // All parts so far were equal, so the shorter version comes first: "0.2" before "0.2.0".
    if (!hasA) return -1;
    if (!hasB) return 1;
    const auto na = number(pa);
    const auto nb = number(pb);
    if (na && nb) {
      // By value, "0.9" comes before "0.10", and "01" equals "1".
      if (*na != *nb) return *na < *nb ? -1 : 1;
      continue;
    }
    // A number comes before a word ("1.0" before "1.rc"), words in byte order.
    if (na || nb) return na ? -1 : 1;
    if (const int c = pa.compare(pb); c != 0) return c < 0 ? -1 : 1;
  }
}

}  // namespace rw::router
