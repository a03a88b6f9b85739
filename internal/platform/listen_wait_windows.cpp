#include <winsock2.h>

#include "platform/listen_wait.h"
#include "platform/util_windows.h"

namespace rw::platform {

struct ListenWait::Impl {
  SOCKET listener = INVALID_SOCKET;
  WSAEVENT accept = WSA_INVALID_EVENT;  // set by Winsock while a connection waits (FD_ACCEPT)
  win::Handle woken;                    // set by Wake, never reset
  ~Impl() {
    // The listening socket is still open (it outlives the wait), so this reaches no other socket.
    if (accept != WSA_INVALID_EVENT) {
      ::WSAEventSelect(listener, nullptr, 0);
      ::WSACloseEvent(accept);
    }
  }
};

Result<std::unique_ptr<ListenWait>> ListenWait::Make(SocketHandle listener) {
  auto impl = std::make_unique<Impl>();
  impl->listener = static_cast<SOCKET>(listener);
  impl->woken = win::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->woken) {
    return std::unexpected(win::OsError("create an event for", "the listener", ::GetLastError()));
  }
  impl->accept = ::WSACreateEvent();
  if (impl->accept == WSA_INVALID_EVENT) {
    return std::unexpected(win::OsError("create an event for", "the listener",
                                        static_cast<DWORD>(::WSAGetLastError())));
  }
  if (::WSAEventSelect(impl->listener, impl->accept, FD_ACCEPT) != 0) {
    const auto err = static_cast<DWORD>(::WSAGetLastError());
    ::WSACloseEvent(impl->accept);
    impl->accept = WSA_INVALID_EVENT;
    return std::unexpected(win::OsError("watch", "the listener", err));
  }
  return std::make_unique<ListenWait>(std::move(impl));
}

ListenWait::ListenWait(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ListenWait::~ListenWait() = default;

Result<bool> ListenWait::Wait() {
  const HANDLE waits[] = {impl_->woken.get(), impl_->accept};
  const DWORD got = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (got == WAIT_OBJECT_0) return false;
  if (got != WAIT_OBJECT_0 + 1) {
    return std::unexpected(win::OsError("wait for", "a connection", ::GetLastError()));
  }
  // Resets the event. Winsock sets it again once accept has taken a connection while others wait.
  WSANETWORKEVENTS events;
  if (::WSAEnumNetworkEvents(impl_->listener, impl_->accept, &events) != 0) {
    return std::unexpected(
        win::OsError("wait for", "a connection", static_cast<DWORD>(::WSAGetLastError())));
  }
  return true;
}

void ListenWait::Wake() {
  ::SetEvent(impl_->woken.get());
}

}  // namespace rw::platform
