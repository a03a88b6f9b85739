// What starting programs needs on every platform.
#include "platform/process.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "text/percent.h"

namespace rw::platform {

void Reap(Process p, std::function<void(Exit)> ended) {
  const auto wait = [p](const std::function<void(Exit)>& then) {
    const Exit e = Wait(p);
    if (then) then(e);
  };
  try {
    std::thread(wait, ended).detach();  // a copy: a thread that fails to start takes it along
  } catch (const std::system_error&) {
    wait(ended);  // no thread to be had: wait here rather than leave the process unreaped
  }
}

std::string FileURL(const std::filesystem::path& file) {
  const std::u8string path = std::filesystem::absolute(file).generic_u8string();
  std::string url = "file://";
  if (!path.starts_with(u8'/')) url += '/';  // "C:/Users/..." on Windows
  text::AppendPercentEncoded(
      url, std::string_view(reinterpret_cast<const char*>(path.data()), path.size()), "/:");
  return url;
}

}  // namespace rw::platform
