// Tests only, Windows: UTF-16 text for the Windows tests of the platform layer, the connector and
// the installer, beside the toolkit (internal/testing) that every test uses.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testing/env.h"
#include "testing/files.h"

namespace rw::platform::testing {

using rw::testing::Put;
using rw::testing::Slurp;

inline std::wstring W(std::string_view s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  }
  return out;
}

inline std::string U8(std::wstring_view w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                          nullptr);
  }
  return out;
}

inline std::string U8(const std::wstring& w) {
  return U8(std::wstring_view(w));
}

// The UTF-8 text of a path (path::string() is not that on Windows for every path).
inline std::string U8(const std::filesystem::path& p) {
  return U8(std::wstring_view(p.native()));
}

// Sets (or, with nullopt, removes) an environment variable from UTF-16 text until env goes.
inline void SetW(rw::testing::ScopedEnv& env, const std::wstring& name,
                 const std::optional<std::wstring>& value) {
  env.Set(U8(name), value ? std::optional<std::string>(U8(*value)) : std::nullopt);
}

}  // namespace rw::platform::testing
