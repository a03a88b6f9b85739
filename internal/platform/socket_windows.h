// Windows only, inside the platform layer: one end of a TCP connection as Winsock reports it and
// the TCP tables list it, shared by the socket primitives (socket_windows.cpp) and the owner of a
// connection (peer_windows.cpp), so that both read and write addresses the same way. Pure: any
// thread may call these.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "errors/error.h"

namespace rw::platform::win {

// One end of a connection, in the form the TCP tables use: the address and the port in network
// byte order.
struct TcpEnd {
  int family = AF_UNSPEC;  // AF_INET or AF_INET6
  in_addr v4{};
  in6_addr v6{};
  u_short port = 0;
};

// The end that ss holds; an IPv4-mapped IPv6 address becomes the IPv4 one, as the table of the
// client's end has it. An error for an address that is no TCP/IP one.
Result<TcpEnd> ReadTcpEnd(const sockaddr_storage& ss);

// "127.0.0.1:8787" or "[::1]:8787".
std::string TcpEndText(const TcpEnd& end);

}  // namespace rw::platform::win
