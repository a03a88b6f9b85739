/*
 * Turns pieces of HTTP text into values and back, working on views of the caller's characters and
 * copying only into results. PopItem is the cursor that HasToken drives through a comma-separated
 * value. ParseTarget first strips an absolute-form prefix, then cuts off the query, then decodes
 * what is left as the path. FormatDate fills a fixed array by position, and SplitHostPort works
 * from the last colon outwards, its checks ordered so that each fault gets its own text.
 */
#include "http/wire.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "text/ascii.h"
#include "text/percent.h"

namespace rw::http::wire {
namespace {

bool IsSchemeChar(char c, bool first) {
  if (first) return text::IsAlpha(c);
  return text::IsAlnum(c) || c == '+' || c == '-' || c == '.';
}

// NUL is no token character: the view made from the literal ends before its terminator.
bool IsTokenChar(char c) {
  if (text::IsAlnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Writes exactly two digits and no terminator; hundreds are dropped, so 137 would give "37".
void Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

bool EqualASCII(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (text::LowerASCII(a[i]) != text::LowerASCII(b[i])) return false;
  }
  return true;
}

bool IsToken(std::string_view s) {
  // all_of is true for an empty range, hence the separate test.
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

std::string_view PopItem(std::string_view& list) {
  const auto comma = list.find(',');
  std::string_view item = list.substr(0, comma);
  // A trailing comma leaves list empty too, so a loop on list.empty() never sees an empty item
  // after it.
  list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
  while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
  return item;
}

bool HasToken(std::string_view list, std::string_view token) {
  // Ends because each PopItem removes at least a comma or empties list, which is this function's
  // own copy.
  while (!list.empty()) {
    if (EqualASCII(PopItem(list), token)) return true;
  }
  return false;
}

// The outputs are cleared first, so target must not view into path or query. Use them only on
// true: query is already set when decoding fails.
bool ParseTarget(std::string_view target, std::string& path, std::string& query) {
  path.clear();
  query.clear();
  if (target.empty()) return false;
  if (target == "*") {
    path = "*";
    return true;
  }
  std::string_view rest = target;
  if (target.front() != '/') {
    // Absolute-form: scheme "://" authority, then the path and query that matter here. The host
    // named in it takes no part in routing.
    const auto sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (std::size_t i = 0; i < sep; ++i) {
      if (!IsSchemeChar(target[i], i == 0)) return false;
    }
    rest = target.substr(sep + 3);
    const auto end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // Cutting before decoding keeps an escaped "?" in the path: "/a%3Fb" gives the path "/a?b" and
  // no query.
  const auto q = rest.find('?');
  if (q != std::string_view::npos) query.assign(rest.substr(q + 1));
  // Only "%XX" is decoded: in a path "+" is an ordinary character.
  return text::AppendPercentDecoded(path, rest.substr(0, q), text::Plus::Keep);
}

DateText FormatDate(std::int64_t unix_seconds) {
  using namespace std::chrono;
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

  const sys_seconds t{seconds{unix_seconds}};
  // floor, not truncation, keeps the time of day non-negative before 1970: -1 falls on 31 Dec 1969
  // at 23:59:59.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  // Sunday is 0, matching kDays; months count from 1, hence the -1 below. November gives 10, so
  // its name starts at 30.
  const unsigned wd = weekday{day}.c_encoding();
  const unsigned mon = static_cast<unsigned>(ymd.month()) - 1;
  const int yr = static_cast<int>(ymd.year());

  // Starts uninitialised; the writes below cover all of 0 to 28.
  DateText out;
  char* p = out.data();
  p[0] = kDays[wd * 3];
  p[1] = kDays[wd * 3 + 1];
  p[2] = kDays[wd * 3 + 2];
  p[3] = ',';
  p[4] = ' ';
  Put2(p + 5, static_cast<unsigned>(ymd.day()));
  p[7] = ' ';
  p[8] = kMonths[mon * 3];
  p[9] = kMonths[mon * 3 + 1];
  p[10] = kMonths[mon * 3 + 2];
  p[11] = ' ';
  Put2(p + 12, static_cast<unsigned>(yr / 100));
  Put2(p + 14, static_cast<unsigned>(yr % 100));
  p[16] = ' ';
  Put2(p + 17, static_cast<unsigned>(hms.hours().count()));
  p[19] = ':';
  Put2(p + 20, static_cast<unsigned>(hms.minutes().count()));
  p[22] = ':';
  Put2(p + 23, static_cast<unsigned>(hms.seconds().count()));
  p[25] = ' ';
  p[26] = 'G';
  p[27] = 'M';
  p[28] = 'T';
  return out;
}

Result<HostPort> SplitHostPort(std::string_view address) {
  const std::string prefix = "address " + std::string(address) + ": ";
  // The last colon, since an IPv6 literal holds colons itself.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(prefix + "missing port in address");

  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return Fail(prefix + "missing ']' in address");
    if (close + 1 == address.size()) return Fail(prefix + "missing port in address");
    // "[::1]:80:90" has too many colons, while "[::1]x:80" has no port right after the bracket.
    if (close + 1 != colon) {
      if (address[close + 1] == ':') return Fail(prefix + "too many colons in address");
      return Fail(prefix + "missing port in address");
    }
    if (address.substr(1).find('[') != std::string_view::npos) {
      return Fail(prefix + "unexpected '[' in address");
    }
    if (address.substr(close + 1).find(']') != std::string_view::npos) {
      return Fail(prefix + "unexpected ']' in address");
    }
    hp.host.assign(address.substr(1, close - 1));
  } else {
    hp.host.assign(address.substr(0, colon));
    // An unbracketed "::1:80" ends here, its host being "::1".
    if (hp.host.find(':') != std::string::npos) return Fail(prefix + "too many colons in address");
    if (address.find('[') != std::string_view::npos) {
      return Fail(prefix + "unexpected '[' in address");
    }
    if (address.find(']') != std::string_view::npos) {
      return Fail(prefix + "unexpected ']' in address");
    }
  }

  const std::string_view port = address.substr(colon + 1);
  unsigned long value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return Fail(prefix + "invalid port");
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Tested after each digit, so value cannot overflow however long the port is, and the cast
    // below loses nothing.
    if (value > 65535) return Fail(prefix + "invalid port");
  }
  hp.port = static_cast<std::uint16_t>(value);
  return hp;
}

}  // namespace rw::http::wire
