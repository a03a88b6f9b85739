/*
 * Goes through the wide-character calls of Windows, turning UTF-8 into UTF-16 and back with PathOf
 * and TextOf.
 */
#include <windows.h>

#include "testing/env.h"
#include "testing/files.h"

namespace rw::testing {
namespace {

std::wstring wide(std::string_view s) {
  return PathOf(s).wstring();
}

}  // namespace

std::optional<std::string> GetEnv(std::string_view name) {
  const std::wstring w = wide(name);
  std::wstring buf(32768, L'\0');
  ::SetLastError(0);
  const DWORD n = ::GetEnvironmentVariableW(w.c_str(), buf.data(), 32768);
  // A variable set to an empty value also gives 0; the error code, cleared before the call, tells
  // the two apart.
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  buf.resize(n);
  return TextOf(std::filesystem::path(buf));
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}

bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace rw::testing
