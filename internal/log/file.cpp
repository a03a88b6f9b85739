#include "log/file.h"

#include <string>
#include <utility>

namespace rw::log {
namespace {

// Written by one thread at a time (the logger's writing thread), so file_ and size_ need no lock.
class RotatingFile final : public platform::Sink {
 public:
  RotatingFile(std::filesystem::path path, std::uint64_t max, platform::AppendFile file)
      : path_(std::move(path)), max_(max), file_(std::move(file.sink)), size_(file.size) {}

  bool Write(std::string_view data) override {
    if (size_ > 0 && size_ + data.size() > max_) rotate();
    if (!file_) return false;
    size_ += data.size();
    return file_->Write(data);
  }

 private:
  // Closes the file first: Windows renames an open file only where its opener allowed it.
  void rotate() {
    file_.reset();
    std::filesystem::path kept = path_;
    kept += ".1";
    // When the rename fails the same file is opened again and grows on; the next write tries again.
    (void)platform::RenameOver(path_, kept);
    auto reopened = platform::OpenAppend(path_);
    if (!reopened) return;  // lines are lost on this output until a later rotation succeeds
    file_ = std::move(reopened->sink);
    size_ = reopened->size;
  }

  const std::filesystem::path path_;
  const std::uint64_t max_;
  std::unique_ptr<platform::Sink> file_;
  std::uint64_t size_;
};

}  // namespace

Result<std::unique_ptr<platform::Sink>> OpenFile(const std::filesystem::path& path,
                                                 std::uint64_t max) {
  auto file = platform::OpenAppend(path);
  if (!file) return std::unexpected(file.error());
  return std::make_unique<RotatingFile>(path, max, std::move(*file));
}

}  // namespace rw::log
