/*
 * Holds what both platforms share of Process: moving, destruction and reading standard error.
 */
#include "testing/process.h"

#include <utility>

#include "testing/files.h"

namespace rw::testing {

Process::~Process() {
  release();
}

// Leaves the source without id, handle or ownership, so its destructor ends and closes nothing.
Process::Process(Process&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      handle_(std::exchange(other.handle_, nullptr)),
      owned_(std::exchange(other.owned_, false)),
      status_(std::exchange(other.status_, -1)),
      stderr_(std::move(other.stderr_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Has to come first: it needs the old id and handle, overwritten below.
    release();
    id_ = std::exchange(other.id_, 0);
    handle_ = std::exchange(other.handle_, nullptr);
    owned_ = std::exchange(other.owned_, false);
    status_ = std::exchange(other.status_, -1);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

std::string Process::Stderr() const {
  return stderr_.empty() ? "" : Slurp(stderr_);
}

}  // namespace rw::testing
