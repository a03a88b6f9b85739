// Who holds a listening address, on Windows: the TCP tables of listeners with owning process ids
// (GetExtendedTcpTable) name the process; its session is the user that the connector compares, and
// its token names the account, where this process may open it. A dual-stack socket on [::] is
// listed in the IPv6 table alone, and the table does not tell whether it takes IPv6 alone, so
// it is taken to hold the IPv4 addresses on its port as well.
#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi.h needs the types of winsock2.h and windows.h first.
#include <iphlpapi.h>
#include <wtsapi32.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/holder.h"
#include "platform/holder_address.h"
#include "platform/holder_windows.h"
#include "platform/util_windows.h"

namespace rw::platform {
namespace {

// An address as the tables write it: the address bytes and the port in network byte order.
struct Wanted {
  int family = AF_INET;
  unsigned char bytes[16] = {};  // IPv4: the first four
  u_short port = 0;
};

bool isMapped(const unsigned char* a) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a, kPrefix, sizeof kPrefix) == 0;
}

bool isAny(const unsigned char* a, std::size_t size) {
  static constexpr unsigned char kZero[16] = {};
  return std::memcmp(a, kZero, size) == 0;
}

// "127.0.0.1:8787" or "[::1]:8787"; an IPv4-mapped IPv6 address as the IPv4 address it carries.
std::optional<Wanted> parseAddress(std::string_view address) {
  const auto split = SplitAddress(address);
  if (!split) return std::nullopt;
  const std::string& host = split->host;
  Wanted w;
  w.family = split->v6 ? AF_INET6 : AF_INET;
  w.port = ::htons(split->port);
  if (::inet_pton(w.family, host.c_str(), w.bytes) != 1) return std::nullopt;
  if (w.family == AF_INET6 && isMapped(w.bytes)) {
    w.family = AF_INET;
    std::memmove(w.bytes, w.bytes + 12, 4);
    std::memset(w.bytes + 4, 0, 12);
  }
  return w;
}

// The whole owner-PID table of the listeners of family; the size the system asks for can grow
// again before the next call, hence the loop.
Result<std::vector<unsigned char>> listenerTable(int family, const std::string& context) {
  std::vector<unsigned char> buf(16 * 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD err =
        ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (err == NO_ERROR) return buf;
    if (err != ERROR_INSUFFICIENT_BUFFER) {
      return std::unexpected(win::OsError(context + ": read", "the TCP table", err));
    }
    buf.resize(size);
  }
  return Fail(context + ": read the TCP table: it kept growing");
}

// A listener that holds the wanted address: its owning process (0: unknown) and how well it holds
// it, 0 best.
struct Match {
  DWORD pid = 0;
  int rank = 0;
};

// The table's port fields hold the port in network byte order in their low 16 bits.
bool samePort(DWORD field, u_short port) {
  return static_cast<u_short>(field & 0xFFFF) == port;
}

void consider(std::optional<Match>& best, DWORD pid, int rank) {
  if (!best || rank < best->rank) best = Match{pid, rank};
}

// IPv4 listeners: the address itself, else 0.0.0.0.
void considerV4(const std::vector<unsigned char>& buf, const Wanted& w,
                std::optional<Match>& best) {
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (!samePort(row.dwLocalPort, w.port)) continue;
    const auto* local = reinterpret_cast<const unsigned char*>(&row.dwLocalAddr);
    if (std::memcmp(local, w.bytes, 4) == 0) {
      consider(best, row.dwOwningPid, 0);
    } else if (isAny(local, 4)) {
      consider(best, row.dwOwningPid, 2);
    }
  }
}

// IPv6 listeners: for an IPv6 address, the address itself, else [::]; for an IPv4 one, its
// IPv4-mapped form, else [::] (dual-stack, as far as anyone can tell here).
void considerV6(const std::vector<unsigned char>& buf, const Wanted& w,
                std::optional<Match>& best) {
  unsigned char exact[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (w.family == AF_INET6) {
    std::memcpy(exact, w.bytes, 16);
  } else {
    std::memcpy(exact + 12, w.bytes, 4);
  }
  const int exactRank = w.family == AF_INET6 ? 0 : 1;
  const int anyRank = w.family == AF_INET6 ? 2 : 3;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    if (!samePort(row.dwLocalPort, w.port)) continue;
    if (std::memcmp(row.ucLocalAddr, exact, 16) == 0) {
      consider(best, row.dwOwningPid, exactRank);
    } else if (isAny(row.ucLocalAddr, 16)) {
      consider(best, row.dwOwningPid, anyRank);
    }
  }
}

// "DOMAIN\name" of the account that process runs as; "" when this process may not look.
std::string accountOf(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  const win::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> info(size);
  if (!::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) return {};
  const std::string user = win::Narrow(std::wstring_view(name, nameLen));
  if (domainLen == 0) return user;
  return win::Narrow(std::wstring_view(domain, domainLen)) + "\\" + user;
}

// The file name of the program that process runs; "" when it cannot be read.
std::string programOf(HANDLE process) {
  std::wstring path(32 * 1024, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
  path.resize(size);
  const auto slash = path.find_last_of(L"\\/");
  return win::Narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string UserName(UserId session) {
  const auto query = [&](WTS_INFO_CLASS what) {
    LPWSTR text = nullptr;
    DWORD bytes = 0;
    if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &text, &bytes)) {
      return std::string();
    }
    std::string out = text ? win::Narrow(text) : std::string();
    ::WTSFreeMemory(text);
    return out;
  };
  const std::string user = query(WTSUserName);
  if (user.empty()) return user;
  const std::string domain = query(WTSDomainName);
  return domain.empty() ? user : domain + "\\" + user;
}

std::string_view UserIdName() {
  return "SESSION";
}

Result<AddressHolder> HolderOf(std::string_view address) {
  const std::string context = "find who holds " + std::string(address);
  const std::optional<Wanted> wanted = parseAddress(address);
  if (!wanted) return Fail(context + ": not an IP address and port");

  std::optional<Match> best;
  if (wanted->family == AF_INET) {
    Result<std::vector<unsigned char>> v4 = listenerTable(AF_INET, context);
    if (!v4) return std::unexpected(v4.error());
    considerV4(*v4, *wanted, best);
  }
  // An IPv6 socket may hold an IPv4 address; only an exact IPv4 match makes asking needless.
  if (!best || best->rank > 0) {
    Result<std::vector<unsigned char>> v6 = listenerTable(AF_INET6, context);
    if (!v6) return std::unexpected(v6.error());
    considerV6(*v6, *wanted, best);
  }
  if (!best) return Fail(context + ": nothing listens there");

  // A listener whose process the system does not name (0) is held, by someone unknown.
  return best->pid == 0 ? AddressHolder{} : HolderOfProcess(best->pid);
}

AddressHolder HolderOfProcess(std::uint32_t pid) {
  AddressHolder h;
  h.process = pid;
  DWORD session = 0;
  if (::ProcessIdToSessionId(pid, &session)) h.user = session;
  const win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process) {
    h.userName = accountOf(process.get());
    h.processName = programOf(process.get());
  }
  return h;
}

}  // namespace rw::platform
