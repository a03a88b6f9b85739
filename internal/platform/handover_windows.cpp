// The router's registration endpoint on Windows: a local message-mode named pipe whose owner is
// the system account. Each message is one line (sent with its line feed) or one connection handed
// over as the WSAPROTOCOL_INFOW that WSADuplicateSocketW wrote for the receiving process.
//
// Every pipe handle is overlapped, and every read, write and wait for a connector waits for its
// own completion and for the channel's (or endpoint's) stop event at once: Shutdown and Close set
// that event from another thread, and the blocked call cancels its operation, waits for the
// cancellation to finish and returns. A handle is closed only by its owner's destructor, never
// under a thread that still uses it.
#include <windows.h>
#include <winsock2.h>
// aclapi.h and sddl.h need the types of windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/handover.h"
#include "platform/util_windows.h"

namespace rw::platform {
namespace {

using win::Handle;

constexpr char kDefaultEndpoint[] = R"(\\.\pipe\ringward-router)";
constexpr std::wstring_view kPipePrefix = LR"(\\.\pipe\)";

// What a connector may do with the router's pipe: read and write messages, set the read mode,
// read the owner. GENERIC_WRITE would include FILE_APPEND_DATA, which for a pipe is
// FILE_CREATE_PIPE_INSTANCE: with it a user could serve instances of the router's pipe and so
// take the connections of other users' connectors.
constexpr DWORD kClientAccess = FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES |
                                FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
static_assert(kClientAccess == 0x120183, "the access mask in kPipeSecurity");

// Owned by the system account; a protected DACL: the system account may do everything,
// authenticated and interactive users what kClientAccess allows.
constexpr wchar_t kPipeSecurity[] = L"O:SYG:SYD:P(A;;GA;;;SY)(A;;0x120183;;;AU)(A;;0x120183;;;IU)";

constexpr DWORD kPipeMode =
    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
constexpr DWORD kPipeBuffer = 4096;

// How long a connector waits while every instance of the pipe is taken by another connector; the
// router makes the next instance as it accepts each one.
constexpr ULONGLONG kBusyWaitMs = 5000;

// The errors with which a pipe tells that the other end has closed it or disconnected.
bool isClosed(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA;
}

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// Winsock has to be started in this process before a socket is duplicated or made from a
// duplicate. Started once and never cleaned up: the process may hold sockets to its end.
Result<> startWinsock() {
  static const int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return std::unexpected(win::OsError("start", "Winsock", static_cast<DWORD>(rc)));
  return {};
}

Result<std::wstring> pipeName(const std::string& name) {
  Result<std::wstring> w = win::Widen(name);
  if (!w) {
    return Fail("pipe " + name + ": " + w.error().message,
                std::make_error_code(std::errc::invalid_argument));
  }
  const bool isPipe =
      w->size() > kPipePrefix.size() &&
      ::CompareStringOrdinal(w->data(), static_cast<int>(kPipePrefix.size()), kPipePrefix.data(),
                             static_cast<int>(kPipePrefix.size()), TRUE) == CSTR_EQUAL;
  if (!isPipe) {
    return Fail(name + R"( is not the name of a local pipe (\\.\pipe\<name>))",
                std::make_error_code(std::errc::invalid_argument));
  }
  return w;
}

Handle newEvent() {
  return Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

bool isSet(HANDLE event) {
  return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// The outcome of one overlapped operation: the bytes moved and the error (0: none).
struct Io {
  DWORD bytes = 0;
  DWORD error = 0;
};

// Starts one overlapped operation on h with start (ReadFile, WriteFile or ConnectNamedPipe on the
// OVERLAPPED it is given) and waits until it ends, stop is set or timeout (milliseconds) has
// passed; then it is cancelled, and ends with ERROR_OPERATION_ABORTED unless it had completed
// anyway. Never returns while the operation still uses the OVERLAPPED or the caller's buffer.
template <class Start>
Io overlapped(HANDLE h, HANDLE stop, Start start, DWORD timeout = INFINITE) {
  if (isSet(stop)) return {0, ERROR_OPERATION_ABORTED};
  Handle done = newEvent();
  if (!done) return {0, ::GetLastError()};
  OVERLAPPED ov{};
  ov.hEvent = done.get();
  if (!start(&ov)) {
    const DWORD err = ::GetLastError();
    // ERROR_MORE_DATA: a part of a longer message was read; the result tells how much.
    if (err != ERROR_IO_PENDING && err != ERROR_MORE_DATA) return {0, err};
    if (err == ERROR_IO_PENDING) {
      HANDLE waits[] = {done.get(), stop};
      if (::WaitForMultipleObjects(2, waits, FALSE, timeout) != WAIT_OBJECT_0) {
        ::CancelIoEx(h, &ov);
      }
    }
  }
  Io io;
  if (!::GetOverlappedResult(h, &ov, &io.bytes, TRUE)) io.error = ::GetLastError();
  return io;
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unreadable SID";
  LocalMemory owned(text);
  return win::Narrow(text);
}

// Whether the pipe that pipe is connected to was made by the machine's administrator: only the
// system account, or an administrator acting for it, can make the system account its owner.
Result<> checkOwner(HANDLE pipe, const std::string& name) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  const auto refuse = [&](const std::string& why) {
    return Fail(name + " " + why + ", not the system account: it is not the machine's router",
                denied);
  };
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD err = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &raw);
  LocalMemory descriptor(raw);
  if (err != ERROR_SUCCESS) {
    return Fail("read the owner of " + name + ": " + win::ErrorText(err) + "; not trusted", denied);
  }
  if (owner == nullptr) return refuse("has no owner");
  if (!::IsWellKnownSid(owner, WinLocalSystemSid)) return refuse("is owned by " + sidText(owner));
  return {};
}

}  // namespace

std::string RouterEndpoint() {
  wchar_t buf[1024];
  const DWORD n = ::GetEnvironmentVariableW(L"RINGWARD_ROUTER_ENDPOINT", buf, std::size(buf));
  if (n == 0) return kDefaultEndpoint;
  if (n < std::size(buf)) return win::Narrow(std::wstring_view(buf, n));
  std::wstring big(n, L'\0');
  const DWORD m = ::GetEnvironmentVariableW(L"RINGWARD_ROUTER_ENDPOINT", big.data(), n);
  if (m == 0 || m >= n) return kDefaultEndpoint;
  big.resize(m);
  return win::Narrow(big);
}

// ---- Channel ----

struct Channel::Impl {
  Handle pipe;
  Handle stop;          // set by Shutdown
  bool server = false;  // the router's end
  std::string name;
  DWORD readTimeout = INFINITE;  // milliseconds, for each read

  // The error of a failed read or write; one that Shutdown caused says so whatever the pipe
  // reported.
  Error ioError(std::string_view op, DWORD err) const {
    const std::string what = std::string(op) + " " + name;
    if (err == ERROR_OPERATION_ABORTED && !isSet(stop.get()) && readTimeout != INFINITE &&
        op == "read from") {
      return Error(what + ": nothing came within the time allowed",
                   std::make_error_code(std::errc::timed_out));
    }
    if (isSet(stop.get()) || err == ERROR_OPERATION_ABORTED) {
      return Error(what + ": the channel was shut down",
                   std::make_error_code(std::errc::operation_canceled));
    }
    if (isClosed(err)) {
      return Error(what + ": the other end has closed the channel",
                   std::make_error_code(std::errc::connection_reset));
    }
    return win::OsError(op, name, err);
  }

  Result<> writeMessage(const void* data, std::size_t size, std::string_view op,
                        DWORD timeout = INFINITE) {
    if (size > std::numeric_limits<DWORD>::max()) {
      return Fail(std::string(op) + " " + name + ": message too long");
    }
    const DWORD len = static_cast<DWORD>(size);
    const Io io = overlapped(
        pipe.get(), stop.get(),
        [&](OVERLAPPED* ov) { return ::WriteFile(pipe.get(), data, len, nullptr, ov); }, timeout);
    if (io.error != 0) return std::unexpected(ioError(op, io.error));
    if (io.bytes != len) return Fail(std::string(op) + " " + name + ": the message was cut short");
    return {};
  }

  // The next message, of at most max bytes. A longer one is still read to its end, so that the
  // next read starts at the next message, and refused.
  Result<std::string> readMessage(std::size_t max, std::string_view op) {
    std::string msg;
    bool tooLong = false;
    for (;;) {
      char buf[4096];
      const Io io = overlapped(
          pipe.get(), stop.get(),
          [&](OVERLAPPED* ov) { return ::ReadFile(pipe.get(), buf, sizeof buf, nullptr, ov); },
          readTimeout);
      if (io.error != 0 && io.error != ERROR_MORE_DATA) {
        return std::unexpected(ioError(op, io.error));
      }
      if (!tooLong && io.bytes > max - msg.size()) {
        tooLong = true;
        msg.clear();
      }
      if (!tooLong) msg.append(buf, io.bytes);
      if (io.error == 0) break;
    }
    if (tooLong) {
      return Fail(std::string(op) + " " + name + ": a message longer than " + std::to_string(max) +
                      " bytes",
                  std::make_error_code(std::errc::message_size));
    }
    return msg;
  }
};

namespace {

Result<std::unique_ptr<Channel::Impl>> channelImpl(Handle pipe, bool server, std::string name) {
  auto impl = std::make_unique<Channel::Impl>();
  impl->stop = newEvent();
  if (!impl->stop) {
    return std::unexpected(win::OsError("create an event for", name, ::GetLastError()));
  }
  impl->pipe = std::move(pipe);
  impl->server = server;
  impl->name = std::move(name);
  return impl;
}

Error closedChannel() {
  return Error("the channel is closed", std::make_error_code(std::errc::not_connected));
}

}  // namespace

Channel::Channel() = default;
Channel::Channel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;
Channel::~Channel() = default;

Result<UserId> Channel::PeerUser() const {
  if (!impl_) return std::unexpected(closedChannel());
  ULONG session = 0;
  const BOOL ok = impl_->server ? ::GetNamedPipeClientSessionId(impl_->pipe.get(), &session)
                                : ::GetNamedPipeServerSessionId(impl_->pipe.get(), &session);
  if (!ok) {
    return std::unexpected(
        win::OsError("find the session at the other end of", impl_->name, ::GetLastError()));
  }
  return session;
}

Result<std::uint32_t> Channel::PeerProcess() const {
  if (!impl_) return std::unexpected(closedChannel());
  ULONG pid = 0;
  const BOOL ok = impl_->server ? ::GetNamedPipeClientProcessId(impl_->pipe.get(), &pid)
                                : ::GetNamedPipeServerProcessId(impl_->pipe.get(), &pid);
  if (!ok) {
    return std::unexpected(
        win::OsError("find the process at the other end of", impl_->name, ::GetLastError()));
  }
  return pid;
}

Result<> Channel::WriteLine(std::string_view line) {
  if (!impl_) return std::unexpected(closedChannel());
  if (line.find('\n') != std::string_view::npos) {
    return Fail("write to " + impl_->name + ": the line holds a line feed",
                std::make_error_code(std::errc::invalid_argument));
  }
  // The line feed keeps every message non-empty, and the lines the same as on a stream.
  std::string msg(line);
  msg += '\n';
  return impl_->writeMessage(msg.data(), msg.size(), "write to");
}

Result<std::string> Channel::ReadLine(std::size_t max) {
  if (!impl_) return std::unexpected(closedChannel());
  const auto tooLong = [&] {
    return Fail(
        "read from " + impl_->name + ": a line longer than " + std::to_string(max) + " bytes",
        std::make_error_code(std::errc::message_size));
  };
  const std::size_t withFeed = max == std::numeric_limits<std::size_t>::max() ? max : max + 1;
  Result<std::string> msg = impl_->readMessage(withFeed, "read from");
  if (!msg) return msg.error().code == std::errc::message_size ? tooLong() : msg;
  if (!msg->empty() && msg->back() == '\n') msg->pop_back();
  if (msg->find('\n') != std::string::npos) {
    return Fail("read from " + impl_->name + ": a message of more than one line",
                std::make_error_code(std::errc::protocol_error));
  }
  if (msg->size() > max) return tooLong();
  return msg;
}

Result<> Channel::SetReadTimeout(std::chrono::milliseconds timeout) {
  if (!impl_) return std::unexpected(closedChannel());
  impl_->readTimeout = timeout.count() <= 0 ? INFINITE : static_cast<DWORD>(timeout.count());
  return {};
}

Result<> Channel::SendSocket(SocketHandle socket) {
  if (!impl_) return std::unexpected(closedChannel());
  if (Result<> ws = startWinsock(); !ws) return ws;
  Result<std::uint32_t> pid = PeerProcess();
  if (!pid) return std::unexpected(pid.error());
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(static_cast<SOCKET>(socket), *pid, &info) != 0) {
    return std::unexpected(
        win::OsError("duplicate the connection for process",
                     std::to_string(*pid) + " at the other end of " + impl_->name,
                     static_cast<DWORD>(::WSAGetLastError())));
  }
  // Should the write fail, the duplicate made for the other process stays there unused until that
  // process ends: only the process it was made for can close it.
  // A connector that takes nothing must not hold the router up: the pipe's buffer has room for
  // many connections, and a write that finds it full waits a moment at most.
  constexpr DWORD kMostWait = 50;
  return impl_->writeMessage(&info, sizeof info, "hand a connection over through", kMostWait);
}

Result<bool> Channel::PeerIsAdministrator() const {
  if (!impl_) return std::unexpected(closedChannel());
  if (!impl_->server) {
    return Fail(
        "router channel: only the router's end knows whether its client is an administrator",
        std::make_error_code(std::errc::operation_not_supported));
  }
  // The connector connects allowing identification: enough to read its token's groups.
  if (!::ImpersonateNamedPipeClient(impl_->pipe.get())) {
    return std::unexpected(win::OsError("identify the client of", impl_->name, ::GetLastError()));
  }
  HANDLE raw = nullptr;
  const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
  const DWORD openError = ::GetLastError();
  ::RevertToSelf();
  if (!opened)
    return std::unexpected(win::OsError("identify the client of", impl_->name, openError));
  const Handle token(raw);
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize)) {
    return std::unexpected(win::OsError("make the Administrators SID", "", ::GetLastError()));
  }
  BOOL member = FALSE;
  if (!::CheckTokenMembership(token.get(), sid, &member)) {
    return std::unexpected(
        win::OsError("check the groups of the client of", impl_->name, ::GetLastError()));
  }
  return member != FALSE;
}

// A notice is a message of one line, its line feed included, which no connection's (a
// WSAPROTOCOL_INFOW, of another size and ending otherwise) can be taken for.
Result<> Channel::SendNotice(std::string_view line) {
  if (!impl_) return std::unexpected(closedChannel());
  if (line.size() > kMaxNotice || line.find('\n') != std::string_view::npos) {
    return Fail("write to " + impl_->name + ": not a notice",
                std::make_error_code(std::errc::invalid_argument));
  }
  std::string msg(line);
  msg += '\n';
  constexpr DWORD kMostWait = 50;
  return impl_->writeMessage(msg.data(), msg.size(), "write to", kMostWait);
}

Result<Channel::Delivery> Channel::Receive() {
  if (!impl_) return std::unexpected(closedChannel());
  if (Result<> ws = startWinsock(); !ws) return std::unexpected(ws.error());
  constexpr std::string_view op = "receive a connection through";
  Result<std::string> msg = impl_->readMessage(sizeof(WSAPROTOCOL_INFOW), op);
  if (!msg) return std::unexpected(msg.error());
  if (msg->size() != sizeof(WSAPROTOCOL_INFOW)) {
    if (msg->size() <= kMaxNotice + 1 && !msg->empty() && msg->back() == '\n') {
      msg->pop_back();
      return Delivery{std::nullopt, std::move(*msg)};
    }
    return Fail(std::string(op) + " " + impl_->name + ": a message of " +
                    std::to_string(msg->size()) + " bytes, not a connection",
                std::make_error_code(std::errc::protocol_error));
  }
  WSAPROTOCOL_INFOW info;
  std::memcpy(&info, msg->data(), sizeof info);
  // Overlapped, so that Boost.Asio can take it over; never inherited by the programs started.
  const SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info,
                                0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    return std::unexpected(win::OsError("take over the connection from", impl_->name,
                                        static_cast<DWORD>(::WSAGetLastError())));
  }
  return Delivery{static_cast<SocketHandle>(s), {}};
}

Result<SocketHandle> Channel::PassOn() const {
  return Fail("router channel: Windows starts a program anew, which registers itself",
              std::make_error_code(std::errc::operation_not_supported));
}

Result<Channel> Channel::FromPassed(std::string_view) {
  return Fail("router channel: Windows passes no channel on",
              std::make_error_code(std::errc::operation_not_supported));
}

Result<SocketHandle> Channel::ReceiveSocket() {
  for (;;) {
    auto got = Receive();
    if (!got) return std::unexpected(got.error());
    if (got->socket) return *got->socket;
  }
}

void Channel::Shutdown() {
  if (!impl_) return;
  ::SetEvent(impl_->stop.get());
  // The router's end also disconnects the connector, whose reads then fail at once instead of when
  // this end is closed. The handle stays open for the thread that may still be using it.
  if (impl_->server) ::DisconnectNamedPipe(impl_->pipe.get());
}

// ---- Endpoint ----

struct Endpoint::Impl {
  std::string name;
  std::wstring wname;
  LocalMemory security;  // the SECURITY_DESCRIPTOR of every instance
  Handle stop;           // set by Close

  std::mutex mu;
  Handle listening;        // the instance that waits for the next connector
  bool accepting = false;  // Accept is waiting on listening, so only it may close it

  // One more instance of the pipe; the first one is refused where the name exists already.
  Result<Handle> newInstance(bool first) {
    SECURITY_ATTRIBUTES sa{sizeof sa, security.get(), FALSE};
    const DWORD open =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    Handle h(::CreateNamedPipeW(wname.c_str(), open, kPipeMode, PIPE_UNLIMITED_INSTANCES,
                                kPipeBuffer, kPipeBuffer, 0, &sa));
    if (!h) {
      const DWORD err = ::GetLastError();
      if (first && err == ERROR_ACCESS_DENIED) return exists();
      return std::unexpected(win::OsError("create pipe", name, err));
    }
    return h;
  }

  std::unexpected<Error> exists() const {
    return Fail("create pipe " + name +
                    ": it exists already (another router, or a program that took the name first)",
                std::make_error_code(std::errc::file_exists));
  }
};

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;
Endpoint::~Endpoint() = default;

Result<Endpoint> Endpoint::FromListener(SocketHandle, const std::string& name) {
  return Fail("router endpoint " + name + ": Windows passes no listening endpoint",
              std::make_error_code(std::errc::not_supported));
}

Result<Endpoint> Endpoint::Create(const std::string& name) {
  Result<std::wstring> wname = pipeName(name);
  if (!wname) return std::unexpected(wname.error());
  auto impl = std::make_unique<Impl>();
  impl->name = name;
  impl->wname = std::move(*wname);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return std::unexpected(win::OsError("make the security descriptor of", name, ::GetLastError()));
  }
  impl->security.reset(sd);
  impl->stop = newEvent();
  if (!impl->stop) {
    return std::unexpected(win::OsError("create an event for", name, ::GetLastError()));
  }

  Result<Handle> first = impl->newInstance(true);
  if (!first) return std::unexpected(first.error());
  // Where FILE_FLAG_FIRST_PIPE_INSTANCE is not enforced (Wine), an instance added to a pipe that
  // someone else made shows in the count.
  DWORD instances = 0;
  if (!::GetNamedPipeHandleStateW(first->get(), nullptr, &instances, nullptr, nullptr, nullptr,
                                  0)) {
    return std::unexpected(win::OsError("read the state of pipe", name, ::GetLastError()));
  }
  if (instances != 1) return impl->exists();
  impl->listening = std::move(*first);
  return Endpoint(std::move(impl));
}

Result<Channel> Endpoint::Accept() {
  if (!impl_)
    return Fail("accept: the endpoint is closed",
                std::make_error_code(std::errc::operation_canceled));
  Impl& e = *impl_;
  const auto closed = [&] {
    return Fail("accept on " + e.name + ": the endpoint is closed",
                std::make_error_code(std::errc::operation_canceled));
  };
  HANDLE h = nullptr;
  {
    std::lock_guard lock(e.mu);
    if (isSet(e.stop.get())) return closed();
    if (!e.listening) {
      Result<Handle> inst = e.newInstance(false);
      if (!inst) return std::unexpected(inst.error());
      e.listening = std::move(*inst);
    }
    e.accepting = true;
    h = e.listening.get();
  }

  Io io;
  for (;;) {
    io = overlapped(h, e.stop.get(), [&](OVERLAPPED* ov) { return ::ConnectNamedPipe(h, ov); });
    // A connector that came and went before it was accepted: wait for the next one.
    if (io.error != ERROR_NO_DATA) break;
    ::DisconnectNamedPipe(h);
  }

  std::lock_guard lock(e.mu);
  e.accepting = false;
  if (isSet(e.stop.get())) {
    e.listening.reset();
    return closed();
  }
  if (io.error != 0 && io.error != ERROR_PIPE_CONNECTED) {
    e.listening.reset();
    return std::unexpected(win::OsError("accept on", e.name, io.error));
  }
  Handle connected = std::move(e.listening);
  // The next connector finds an instance waiting; where that fails, the next Accept tries again
  // and reports why.
  if (Result<Handle> next = e.newInstance(false)) e.listening = std::move(*next);
  Result<std::unique_ptr<Channel::Impl>> impl = channelImpl(std::move(connected), true, e.name);
  if (!impl) return std::unexpected(impl.error());
  return Channel(std::move(*impl));
}

void Endpoint::Close() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  ::SetEvent(impl_->stop.get());
  // Without a waiting instance, connectors are refused: at once when no channel holds an instance
  // either, since the name is then gone. A waiting Accept closes the instance itself once woken.
  if (!impl_->accepting) impl_->listening.reset();
}

Result<Channel> ConnectEndpoint(const std::string& name) {
  Result<std::wstring> wname = pipeName(name);
  if (!wname) return std::unexpected(wname.error());
  const ULONGLONG deadline = ::GetTickCount64() + kBusyWaitMs;
  Handle pipe;
  for (;;) {
    // Identification only: the router may learn who connects but not act as that user.
    pipe = Handle(::CreateFileW(
        wname->c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    const DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) return std::unexpected(win::OsError("connect to", name, err));
    if (::GetTickCount64() >= deadline) {
      return Fail(
          "connect to " + name + ": no instance of the pipe came free; the router accepts no one",
          std::make_error_code(std::errc::connection_refused));
    }
    ::WaitNamedPipeW(wname->c_str(), 1000);
  }
  if (Result<> trusted = checkOwner(pipe.get(), name); !trusted) {
    return std::unexpected(trusted.error());
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
    return std::unexpected(win::OsError("set the message mode of", name, ::GetLastError()));
  }
  Result<std::unique_ptr<Channel::Impl>> impl = channelImpl(std::move(pipe), false, name);
  if (!impl) return std::unexpected(impl.error());
  return Channel(std::move(*impl));
}

}  // namespace rw::platform
