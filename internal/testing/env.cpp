/*
 * Remembers each variable's value from before its first change, so that repeated changes still
 * unwind fully.
 */
#include "testing/env.h"

namespace rw::testing {

void ScopedEnv::Restore() {
  for (const auto& [name, value] : saved_) SetEnv(name, value);
  saved_.clear();
}

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.contains(name)) saved_[name] = GetEnv(name);
  SetEnv(name, value);
}

}  // namespace rw::testing
