// Log outputs on Windows: standard error and files opened for appending. Write may be called from
// any thread; the logger serialises its own writes.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/util_windows.h"

namespace rw::platform {
namespace {

// Writes all of data to h. False on any error, such as the invalid or missing standard error of
// a windowless program started from the desktop.
bool writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

class HandleSink final : public Sink {
 public:
  HandleSink(HANDLE h, bool owned) : h_(h), owned_(owned) {}
  ~HandleSink() override {
    if (owned_) ::CloseHandle(h_);
  }
  HandleSink(const HandleSink&) = delete;
  HandleSink& operator=(const HandleSink&) = delete;

  bool Write(std::string_view data) override { return writeAll(h_, data); }

 private:
  HANDLE h_;
  bool owned_;
};

// A console shows UTF-16 text; UTF-8 bytes would come out in the console's code page.
class ConsoleSink final : public Sink {
 public:
  explicit ConsoleSink(HANDLE h) : h_(h) {}

  bool Write(std::string_view data) override {
    auto wide = win::Widen(data);
    if (!wide) return writeAll(h_, data);
    std::wstring_view left = *wide;
    while (!left.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left.size(), 16 * 1024));
      DWORD written = 0;
      if (!::WriteConsoleW(h_, left.data(), chunk, &written, nullptr) || written == 0) return false;
      left.remove_prefix(written);
    }
    return true;
  }

 private:
  HANDLE h_;
};

class ClosedSink final : public Sink {
 public:
  bool Write(std::string_view) override { return false; }
};

}  // namespace

namespace {
std::unique_ptr<Sink> standardSink(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::make_unique<ClosedSink>();
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) return std::make_unique<ConsoleSink>(h);
  return std::make_unique<HandleSink>(h, false);
}
}  // namespace

std::unique_ptr<Sink> StderrSink() {
  return standardSink(STD_ERROR_HANDLE);
}

std::unique_ptr<Sink> StdoutSink() {
  return standardSink(STD_OUTPUT_HANDLE);
}

Result<AppendFile> OpenAppend(const std::filesystem::path& file) {
  const std::wstring path = win::NativePath(file);
  // Appending access alone makes every write land at the end, also with other writers.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::unexpected(Error("open " + win::Narrow(path) + ": is a directory",
                                   std::make_error_code(std::errc::is_a_directory)));
    }
    return std::unexpected(win::OsError("open", win::Narrow(path), err));
  }
  auto sink = std::make_unique<HandleSink>(h, true);
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    return Fail("open " + win::Narrow(path) + ": not a regular file",
                std::make_error_code(std::errc::invalid_argument));
  }
  LARGE_INTEGER size{};
  ::GetFileSizeEx(h, &size);
  return AppendFile{std::move(sink), static_cast<std::uint64_t>(size.QuadPart)};
}

}  // namespace rw::platform
