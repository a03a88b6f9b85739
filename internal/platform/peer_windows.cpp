// Who is at the other end of a loopback connection, on Windows: the TCP table with owning process
// ids (GetExtendedTcpTable) names the process that holds the client's end, and that process's
// desktop session is the owner. A connection to an IPv6 socket from an IPv4 client carries
// IPv4-mapped addresses; the client's end of it is in the IPv4 table. Any thread may call these.
#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi.h needs the types of winsock2.h and windows.h first.
#include <iphlpapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/peer.h"
#include "platform/socket_windows.h"
#include "platform/util_windows.h"

namespace rw::platform {
namespace {

using win::TcpEnd;
using win::TcpEndText;

// The table's port fields hold the port in network byte order in their low 16 bits.
bool samePort(DWORD field, u_short port) {
  return static_cast<u_short>(field & 0xFFFF) == port;
}

bool matches(const MIB_TCPROW_OWNER_PID& row, const TcpEnd& local, const TcpEnd& remote) {
  return row.dwLocalAddr == local.v4.s_addr && samePort(row.dwLocalPort, local.port) &&
         row.dwRemoteAddr == remote.v4.s_addr && samePort(row.dwRemotePort, remote.port);
}

// Scope ids are not compared: both ends of a loopback connection have the same one.
bool matches(const MIB_TCP6ROW_OWNER_PID& row, const TcpEnd& local, const TcpEnd& remote) {
  return std::memcmp(row.ucLocalAddr, local.v6.s6_addr, 16) == 0 &&
         samePort(row.dwLocalPort, local.port) &&
         std::memcmp(row.ucRemoteAddr, remote.v6.s6_addr, 16) == 0 &&
         samePort(row.dwRemotePort, remote.port);
}

// The whole owner-PID table of family. The first try's buffer holds a few thousand connections,
// since every call costs a walk over all processes under Wine; where that is too small, the size
// the system asks for, which can grow again before the next call, hence the loop.
Result<std::vector<unsigned char>> tcpTable(int family) {
  std::vector<unsigned char> buf(64 * 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD err =
        ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (err == NO_ERROR) return buf;
    if (err != ERROR_INSUFFICIENT_BUFFER)
      return std::unexpected(win::OsError("read", "the TCP table", err));
    buf.resize(size);
  }
  return Fail("read the TCP table: it kept growing");
}

// The owning process of the connection end whose local endpoint is local and remote endpoint is
// remote; 0 when the system knows no such end or not its owner.
template <class Table>
DWORD ownerIn(const std::vector<unsigned char>& buf, const TcpEnd& local, const TcpEnd& remote) {
  const auto* table = reinterpret_cast<const Table*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    // A connection closed earlier between the same endpoints may linger (TIME_WAIT) with no
    // owner; the live one is the one with a process.
    if (matches(table->table[i], local, remote) && table->table[i].dwOwningPid != 0)
      return table->table[i].dwOwningPid;
  }
  return 0;
}

Result<TcpEnd> endOf(SOCKET s, bool peer) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  const int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) {
    return std::unexpected(
        win::OsError(peer ? "find the address at the other end of" : "find the local address of",
                     "the connection", static_cast<DWORD>(::WSAGetLastError())));
  }
  return win::ReadTcpEnd(ss);
}

// The two ends of a connection: this process's (local) and the client's (remote), of one family.
struct Ends {
  TcpEnd local, remote;
};

Result<Ends> endsOf(SOCKET s) {
  Result<TcpEnd> local = endOf(s, false);
  if (!local) return std::unexpected(local.error());
  Result<TcpEnd> remote = endOf(s, true);
  if (!remote) return std::unexpected(remote.error());
  if (local->family != remote->family) {
    return Fail("the connection from " + TcpEndText(*remote) + " to " + TcpEndText(*local) +
                " mixes address families");
  }
  return Ends{*local, *remote};
}

// The process that holds the client's end: in the client's table, the end whose local endpoint
// is our remote one and the other way round.
Result<DWORD> clientProcess(const Ends& ends) {
  Result<std::vector<unsigned char>> table = tcpTable(ends.local.family);
  if (!table) return std::unexpected(table.error());
  const DWORD pid = ends.local.family == AF_INET
                        ? ownerIn<MIB_TCPTABLE_OWNER_PID>(*table, ends.remote, ends.local)
                        : ownerIn<MIB_TCP6TABLE_OWNER_PID>(*table, ends.remote, ends.local);
  if (pid == 0) {
    return Fail("the owner of the connection from " + TcpEndText(ends.remote) +
                " is unknown: no process on this machine holds its other end");
  }
  return pid;
}

// The desktop session of process pid, which holds the client's end of the connection.
Result<UserId> sessionOf(DWORD pid, const Ends& ends) {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(pid, &session)) {
    return std::unexpected(win::OsError(
        "find the session of process",
        std::to_string(pid) + " that holds " + TcpEndText(ends.remote), ::GetLastError()));
  }
  return session;
}

}  // namespace

std::uint32_t ThisProcess() {
  return ::GetCurrentProcessId();
}

UserId OwnUser() {
  DWORD session = 0;
  // It cannot fail for this process; if it ever did, a session that nobody is in.
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return 0xFFFFFFFF;
  return session;
}

Result<UserId> ConnectionOwner(SocketHandle socket) {
  const Result<Ends> ends = endsOf(static_cast<SOCKET>(socket));
  if (!ends) return std::unexpected(ends.error());
  const Result<DWORD> pid = clientProcess(*ends);
  if (!pid) return std::unexpected(pid.error());
  return sessionOf(*pid, *ends);
}

}  // namespace rw::platform
