// Tests only: environment variables of the test process, put back when the test is done, and
// whether the tests run under Wine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rw::testing {

// The value of name (UTF-8), or nullopt when it is not set.
std::optional<std::string> GetEnv(std::string_view name);

// Sets (or, with nullopt, removes) environment variables and puts every one back on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() { Restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::optional<std::string>& value);
  // Puts every variable back now.
  void Restore();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets or removes one variable (platform file).
void SetEnv(const std::string& name, const std::optional<std::string>& value);

// Whether this Windows program runs under Wine (always false on POSIX), which leaves some things
// of Windows out: it accepts a service's recovery actions but keeps none of them, for one.
bool UnderWine();

}  // namespace rw::testing
