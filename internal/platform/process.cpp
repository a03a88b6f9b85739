// What starting programs needs on every platform.
#include "platform/process.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace rw::platform {

void Reap(Process p) {
  try {
    std::thread([p] { Wait(p); }).detach();
  } catch (const std::system_error&) {
    Wait(p);  // no thread to be had: wait here rather than leave the process unreaped
  }
}

std::string FileURL(const std::filesystem::path& file) {
  const std::u8string path = std::filesystem::absolute(file).generic_u8string();
  std::string url = "file://";
  if (!path.starts_with(u8'/')) url += '/';  // "C:/Users/..." on Windows
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char8_t ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/:").find(static_cast<char>(c)) != std::string_view::npos) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  return url;
}

}  // namespace rw::platform
