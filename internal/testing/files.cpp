/*
 * Reads and writes whole files, converts paths to and from UTF-8, and keeps a folder for the
 * length of a test. AwaitText polls Slurp through WaitUntil, so a file that is missing, unreadable
 * or empty looks the same to it: no text yet.
 */
#include "testing/files.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "testing/process.h"
#include "testing/wait.h"

namespace rw::testing {

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string AwaitText(const std::filesystem::path& p, std::chrono::milliseconds limit) {
  std::string text;
  WaitUntil([&] { return !(text = Slurp(p)).empty(); }, limit);
  return text;
}

std::filesystem::path PathOf(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string TextOf(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

TempDir::TempDir(std::string_view name, Name kind)
    : root_(std::filesystem::temp_directory_path() /
            PathOf("rw-" + std::string(name) + (kind == Name::kAccented ? "-\u00e9t\u00e9-" : "-") +
                   std::to_string(CurrentProcessId()))) {
  std::error_code ec;
  // An earlier run that was killed may have left a folder under the same process id.
  std::filesystem::remove_all(root_, ec);
  std::filesystem::create_directories(root_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

}  // namespace rw::testing
