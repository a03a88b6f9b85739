// Where a listening address leads: the IP addresses that a host name or literal stands for, in
// the order that Listen binds them and that LocalAddresses of http.h gives, and how an address and
// port are written in messages and in Request::remote and Request::local.
//
// Threads: any thread may call these at the same time; resolveHost blocks while a name is looked
// up.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "errors/error.h"

namespace rw::http {

// The addresses a host name or literal stands for, the one Listen binds first: the first IPv4
// address of a name, else its first address; then the name's other addresses, each once. What
// Asio throws passes on to the caller.
Result<std::vector<boost::asio::ip::address>> resolveHost(const std::string& host);

// "127.0.0.1:8787" or "[::1]:8787"; an IPv4 address mapped into IPv6 is written as IPv4.
std::string formatRemote(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace rw::http
