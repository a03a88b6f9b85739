/*
 * Turns a listening address into the IP addresses behind it and writes them as text.
 * LocalAddresses splits off the port, puts loopback in place of a wildcard host or resolves the
 * name, then formats the results with that port; LocalAddress keeps the first. Nothing is shared
 * between calls, since a lookup builds its own io_context.
 */
#include "http/resolve.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string_view>

#include "http/http.h"
#include "http/wire.h"

namespace rw::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Result<std::vector<asio::ip::address>> resolveHost(const std::string& host) {
  error_code ec;
  if (auto literal = asio::ip::make_address(host, ec); !ec) {
    return std::vector<asio::ip::address>{literal};
  }
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  // The synchronous resolve needs no running io_context; "0" is a placeholder port, dropped below
  // when only the address is kept.
  const auto results = resolver.resolve(host, "0", tcp::resolver::numeric_service, ec);
  if (ec) return Fail("lookup " + host + ": " + ec.message(), ec);
  if (results.empty()) return Fail("lookup " + host + ": no such host");
  std::vector<asio::ip::address> all;
  for (const auto& entry : results) {
    const auto addr = entry.endpoint().address();
    if (std::find(all.begin(), all.end(), addr) == all.end()) all.push_back(addr);
  }
  const auto v4 = std::find_if(all.begin(), all.end(), [](const auto& a) { return a.is_v4(); });
  // Moves the first IPv4 address to the front and keeps the others in order: {v6a, v6b, v4a, v4b}
  // becomes {v4a, v6a, v6b, v4b}.
  if (v4 != all.end()) std::rotate(all.begin(), v4, v4 + 1);
  return all;
}

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // is_v6 must be tested first, as to_v6 throws on an IPv4 address.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v6()) {
    out = "[" + addr.to_string() + "]";
  } else {
    out = addr.to_string();
  }
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

Result<std::vector<std::string>> LocalAddresses(std::string_view listen) {
  auto hp = wire::SplitHostPort(listen);
  if (!hp) return std::unexpected(hp.error());
  std::vector<asio::ip::address> addrs;
  if (hp->host.empty() || hp->host == "0.0.0.0") {
    addrs.push_back(asio::ip::address_v4::loopback());
  } else if (hp->host == "::") {
    addrs.push_back(asio::ip::address_v6::loopback());
  } else {
    try {
      auto resolved = resolveHost(hp->host);
      if (!resolved) return std::unexpected(resolved.error());
      addrs = std::move(*resolved);
    } catch (const std::exception& e) {
      return Fail("lookup " + hp->host + ": " + e.what());
    }
    // Browsers take "localhost" to both loopback addresses, whatever the hosts file says.
    if (wire::EqualASCII(hp->host, "localhost")) {
      for (asio::ip::address a : {asio::ip::address(asio::ip::address_v4::loopback()),
                                  asio::ip::address(asio::ip::address_v6::loopback())}) {
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(formatRemote(tcp::endpoint(a, hp->port)));
  return out;
}

Result<std::string> LocalAddress(std::string_view listen) {
  auto all = LocalAddresses(listen);
  if (!all) return std::unexpected(all.error());
  // The list has a first element: the wildcard branches add one, and resolveHost fails rather than
  // return none.
  return all->front();
}

}  // namespace rw::http
