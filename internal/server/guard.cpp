#include "server/guard.h"

#include <boost/asio/ip/address.hpp>

#include "text/ascii.h"
#include "text/text.h"

namespace rw::server {
namespace {

// Four decimal parts: the only IPv4 form a browser writes in a Host header. Some resolvers also
// take "127.1" or "0x7f.1", which no check here should.
bool isDottedQuad(std::string_view host) {
  int parts = 0;
  std::size_t digits = 0;
  bool leadingZero = false;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (text::IsDigit(c) && digits < 3) {
      if (digits == 0)
        leadingZero = c == '0';
      else if (leadingZero)
        return false;  // "01" would read as octal somewhere
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

bool isIPLiteral(std::string_view host, boost::asio::ip::address* out = nullptr) {
  if (host.find(':') == std::string_view::npos && !isDottedQuad(host)) return false;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (out) *out = addr;
  return true;
}

bool isLoopbackLiteral(std::string_view host) {
  boost::asio::ip::address addr;
  if (!isIPLiteral(host, &addr)) return false;
  // make_address reads an IPv6 zone ("::1%eth0") too; a zone is never part of a Host header.
  if (host.find('%') != std::string_view::npos) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return addr.to_v6().to_v4().is_loopback();  // ::ffff:127.0.0.1
  }
  return addr.is_loopback();
}

}  // namespace

std::string_view HostOnly(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    std::size_t close = hostport.find(']');
    return close == std::string_view::npos ? hostport : hostport.substr(1, close - 1);
  }
  std::size_t colon = hostport.rfind(':');
  // A bare IPv6 literal holds several colons and no port.
  if (colon != std::string_view::npos && hostport.find(':') == colon) {
    return hostport.substr(0, colon);
  }
  return hostport;
}

bool HostAllowed(std::string_view hostHeader, std::string_view listen) {
  const std::string_view host = HostOnly(hostHeader);
  if (host.empty()) return false;
  if (isLoopbackLiteral(host) || text::EqualFold(host, "localhost")) return true;
  const std::string_view listenHost = HostOnly(listen);
  if (host == listenHost) return true;
  const bool everyInterface = listenHost.empty() || listenHost == "0.0.0.0" || listenHost == "::";
  return everyInterface && host.find('%') == std::string_view::npos && isIPLiteral(host);
}

bool SameSite(std::string_view secFetchSite, bool hasOrigin, std::string_view origin,
              std::string_view hostHeader) {
  if (!secFetchSite.empty() && secFetchSite != "same-origin" && secFetchSite != "none") {
    return false;
  }
  if (!hasOrigin) return true;
  return origin.size() == 7 + hostHeader.size() && origin.starts_with("http://") &&
         origin.substr(7) == hostHeader;
}

bool KeyMatches(std::string_view authorization, std::string_view secret) {
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size() ||
      !text::EqualFold(authorization.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view key = authorization.substr(kScheme.size());
  if (key.front() != ' ' && key.front() != '\t') return false;
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
  if (secret.empty()) return false;
  // Every byte of the presented key is looked at, whatever matched before; the length of the
  // secret is no secret (48 characters when generated).
  unsigned diff = key.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < key.size(); ++i) {
    diff |=
        static_cast<unsigned char>(key[i]) ^ static_cast<unsigned char>(secret[i % secret.size()]);
  }
  return diff == 0;
}

}  // namespace rw::server
