// Tests only: the files and folders of a test.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace rw::testing {

// The whole content of p; "" when it cannot be read.
std::string Slurp(const std::filesystem::path& p);

// Writes data as the whole content of p, byte for byte.
void Put(const std::filesystem::path& p, std::string_view data);

// Waits, at most limit, for p to hold some text, and returns it ("" if none came). The programs of
// the tests write their files whole (by renaming), but Wine may refuse reading a file for a moment
// while the renaming process still holds it.
std::string AwaitText(const std::filesystem::path& p,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

// A fresh folder under the system's temporary folder, named for the test and this process, and
// removed with everything in it on destruction. An accented name puts non-ASCII letters in every
// path of a test, so that each goes through the system's Unicode calls.
class TempDir {
 public:
  enum class Name { kASCII, kAccented };
  explicit TempDir(std::string_view name, Name kind = Name::kASCII);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// A path from UTF-8 text, whatever the system's code page.
std::filesystem::path PathOf(std::string_view utf8);
// The UTF-8 text of a path (path::string() is not that on Windows for every path).
std::string TextOf(const std::filesystem::path& p);

}  // namespace rw::testing
