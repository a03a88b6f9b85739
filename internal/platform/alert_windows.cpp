/*
 * Shows an error box when the process has no standard error handle; the two queries answer with
 * constants for Windows.
 */
#include <windows.h>

#include "platform/alert.h"
#include "platform/util_windows.h"

namespace rw::platform {

Desktop ThisDesktop() {
  return Desktop::kWindows;
}

bool DesktopHasNoConsole() {
  return true;
}

void Alert(std::string_view title, std::string_view text) {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) return;  // someone reads standard error
  const auto wideTitle = win::Widen(title);
  const auto wideText = win::Widen(text);
  // If either text cannot be widened, no box appears at all.
  if (!wideTitle || !wideText) return;
  ::MessageBoxW(nullptr, wideText->c_str(), wideTitle->c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace rw::platform
