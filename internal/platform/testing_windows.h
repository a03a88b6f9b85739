// Tests only, Windows: UTF-16 text for the Windows tests of the platform layer, the connector and
// the installer, beside the toolkit (internal/testing) that every test uses. The conversions are
// the platform layer's own (util_windows.h).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/util_windows.h"
#include "testing/env.h"
#include "testing/files.h"

namespace rw::platform::testing {

using rw::testing::Put;
using rw::testing::Slurp;

// The UTF-16 form of UTF-8 text of a test; text that is not UTF-8 fails the test.
inline std::wstring W(std::string_view s) {
  auto w = win::Widen(s);
  if (!w) ADD_FAILURE() << "not UTF-8: " << w.error().message;
  return w.value_or(std::wstring());
}

inline std::string U8(std::wstring_view w) {
  return win::Narrow(w);
}

inline std::string U8(const std::wstring& w) {
  return win::Narrow(w);
}

// The UTF-8 text of a path (path::string() is not that on Windows for every path).
inline std::string U8(const std::filesystem::path& p) {
  return win::Narrow(p.native());
}

// Sets (or, with nullopt, removes) an environment variable from UTF-16 text until env goes.
inline void SetW(rw::testing::ScopedEnv& env, const std::wstring& name,
                 const std::optional<std::wstring>& value) {
  env.Set(U8(name), value ? std::optional<std::string>(U8(*value)) : std::nullopt);
}

}  // namespace rw::platform::testing
