// The command line on Windows: the program's own UTF-16 command line split by CommandLineToArgvW,
// since argv holds it in the ANSI code page, where characters outside that page are lost.
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include "platform/args.h"
#include "platform/util_windows.h"

namespace rw::platform {

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(win::Narrow(words[i]));
  ::LocalFree(words);
  return out;
}

std::optional<std::string> TakeEnvironment(const char* name) {
  auto wide = win::Widen(name);
  if (!wide) return std::nullopt;
  const DWORD size = ::GetEnvironmentVariableW(wide->c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(wide->c_str(), value.data(), size);
  if (n == 0 || n >= size) return std::nullopt;
  value.resize(n);
  ::SetEnvironmentVariableW(wide->c_str(), nullptr);
  return win::Narrow(value);
}

}  // namespace rw::platform
