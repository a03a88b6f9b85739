/*
 * Lends strings from a fixed array of atomic slots: taking swaps a slot's pointer for null, giving
 * puts a pointer into a null slot, so a pooled buffer has one owner at a time.
 */
#include "log/buffers.h"

#include <array>
#include <atomic>

namespace rw::log {
namespace {

constexpr std::size_t kSlots = 32;
constexpr std::size_t kKeepCapacity = 64 * 1024;

using Slots = std::array<std::atomic<std::string*>, kSlots>;

// Never destroyed, so that threads still logging while the process exits find it intact.
Slots& pool() {
  static Slots* slots = new Slots{};
  return *slots;
}

}  // namespace

std::string* takeBuffer() {
  for (auto& slot : pool()) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    // Another thread may empty the slot after the load, hence the second null check; acquire pairs
    // with giveBuffer's release, making its clear() visible here.
    if (std::string* buf = slot.exchange(nullptr, std::memory_order_acquire)) return buf;
  }
  auto* buf = new std::string;
  buf->reserve(kLineReserve);
  return buf;
}

void giveBuffer(std::string* buf) {
  if (!buf) return;
  if (buf->capacity() > kKeepCapacity) {
    delete buf;
    return;
  }
  buf->clear();
  for (auto& slot : pool()) {
    std::string* empty = nullptr;
    if (slot.load(std::memory_order_relaxed) == nullptr &&
        slot.compare_exchange_strong(empty, buf, std::memory_order_release)) {
      return;
    }
  }
  delete buf;
}

}  // namespace rw::log
