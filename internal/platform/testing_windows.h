// Tests only, Windows: helpers shared by the Windows tests of the platform layer and of the
// connector: a temporary folder, environment variables put back afterwards, file contents, and a
// bounded wait for a file that another process writes. Call from the test's own thread.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace rw::platform::testing {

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

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Put(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Waits, at most about 30 seconds, for p to hold some text, and returns it ("" if none came). The
// programs of the tests write their files whole (by renaming), but Wine may refuse reading the
// file for a moment while the renaming process still holds it.
inline std::string Await(const std::filesystem::path& p) {
  std::string text;
  for (int i = 0; i < 3000 && (text = Slurp(p)).empty(); ++i) ::Sleep(10);
  return text;
}

inline std::optional<std::wstring> GetEnv(const wchar_t* name) {
  wchar_t buf[32768];
  ::SetLastError(0);
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return std::wstring(buf, n);
}

// Sets (or, with nullopt, removes) environment variables and puts every one back on destruction.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const std::wstring& name, const std::optional<std::wstring>& value) {
    if (!saved_.count(name)) saved_[name] = GetEnv(name.c_str());
    ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  std::map<std::wstring, std::optional<std::wstring>> saved_;
};

// A fresh folder under the temporary folder, its name holding non-ASCII letters (unless ascii) so
// that every path of a test goes through the UTF-16 calls; removed on destruction.
class TempDir {
 public:
  explicit TempDir(const std::wstring& name, bool ascii = false) {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    root_ = std::filesystem::path(std::wstring(buf, n)) /
            (L"rw-" + name + (ascii ? L"-" : L"-\u00e9t\u00e9-") +
             std::to_wstring(::GetCurrentProcessId()));
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    std::filesystem::create_directories(root_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace rw::platform::testing
