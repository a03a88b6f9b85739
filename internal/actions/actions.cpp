/*
 * Decides which configured actions a call triggers, runs them through a table of functions keyed
 * by type name, and builds text from the call's values. Dispatch filters the list with matches,
 * looks up each type and turns each result into an Outcome. Expand and leadingFromCall share one
 * internal routine, so the check on what a value puts first sees the same bytes as the expansion.
 * Both read the shared default country through toE164, so one call can expand differently after
 * SetDefaultCountry.
 */
#include "actions/actions.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "log/log.h"
#include "text/percent.h"
#include "text/text.h"

namespace rw::actions {
namespace {

// The registry. A function-local map, so that registrations made from other translation units
// during static initialisation find it constructed.
std::map<std::string, Runner, std::less<>>& runners() {
  static std::map<std::string, Runner, std::less<>> table;
  return table;
}

// The default country code, replaced as a whole. Under a lock rather than in a
// std::atomic<std::shared_ptr>, which libc++ does not provide.
class CountryCode {
 public:
  std::shared_ptr<const std::string> load() const {
    std::lock_guard lock(mu_);
    // The caller gets its own reference, so a store that follows cannot free the string while it
    // is being read.
    return code_;
  }
  void store(std::shared_ptr<const std::string> code) {
    std::lock_guard lock(mu_);
    code_ = std::move(code);
  }

 private:
  mutable std::mutex mu_;
  // Starts as a pointer to an empty string, not null, so toE164 can dereference what load returns
  // unchecked.
  std::shared_ptr<const std::string> code_ = std::make_shared<const std::string>();
};

CountryCode defaultCountry;

}  // namespace

void Register(std::string type, Runner runner) {
  runners()[std::move(type)] = std::move(runner);
}

// Wraps the runner in the three-argument form and drops the callback, so for such an action ended
// is never called.
void Register(std::string type, PlainRunner runner) {
  Register(std::move(type),
           Runner([runner = std::move(runner)](call::Call c, config::ActionConfig a, Ended) {
             return runner(std::move(c), std::move(a));
           }));
}

std::vector<std::string> Types() {
  std::vector<std::string> names;
  for (const auto& [name, runner] : runners()) names.push_back(name);
  return names;
}

bool inOrEmpty(const std::vector<std::string>& list, std::string_view value) {
  // An empty list sets no condition. A list holding one blank entry is not empty: it accepts only
  // an empty value.
  if (list.empty()) return true;
  for (const auto& entry : list) {
    // Only the entry is trimmed: "  RINGING\t" accepts "ringing", but the entry "ringing" refuses
    // the value " ringing".
    if (text::EqualFold(text::TrimSpace(entry), value)) return true;
  }
  return false;
}

bool matches(const call::Call& call, const config::ActionConfig& action) {
  return inOrEmpty(action.States, call.State) && inOrEmpty(action.Directions, call.Direction);
}

std::vector<Outcome> Dispatch(call::Call call, const std::vector<config::ActionConfig>& actions,
                              const EndedAt& ended) {
  std::vector<Outcome> outcomes;
  for (const auto& configured : actions) {
    if (!matches(call, configured)) continue;
    auto it = runners().find(configured.Type);
    if (it == runners().end()) {
      // The pointer refers to the caller's list, so an outcome is usable only as long as that list
      // is alive and unchanged.
      outcomes.push_back({&configured, Outcome::Result::kUnknownType, {}});
      log::Warn("unknown action type",
                {{"type", log::Cut{configured.Type}}, {"action", log::Cut{configured.Name}}});
      continue;
    }
    Ended onEnd;
    // Each matching action adds exactly one outcome, so the current size is the index this one
    // will get; skipped actions do not count. Both captures are copies because the callback may
    // run after Dispatch has returned.
    if (ended) onEnd = [ended, at = outcomes.size()](platform::Exit e) { ended(at, e); };
    // The runner takes its own copies of the call and the action.
    if (auto ran = it->second(call, configured, std::move(onEnd)); !ran) {
      // Logged before the push_back below moves the message out of the error.
      log::Error("action failed", {{"action", log::Cut{configured.Name}},
                                   {"type", log::Cut{configured.Type}},
                                   {"err", log::Caller{log::Cut{ran.error().message}}}});
      outcomes.push_back({&configured, Outcome::Result::kFailed, std::move(ran.error().message),
                          ran.error().kind, std::move(ran.error().values)});
    } else {
      log::Info("action ran", {{"action", log::Cut{configured.Name}},
                               {"type", log::Cut{configured.Type}},
                               {"number", log::Caller{log::Cut{call.Number}}}});
      outcomes.push_back({&configured, Outcome::Result::kRan, std::move(*ran)});
    }
  }
  return outcomes;
}

// With default country "33", "06 12" becomes "0612" and then "+33612"; with none set it stays
// "0612".
std::string toE164(std::string_view number) {
  std::string digits;
  digits.reserve(number.size() + 8);
  for (char c : text::TrimSpace(number)) {
    if (c == ' ' || c == '.' || c == '-' || c == '(' || c == ')') continue;
    digits.push_back(c);
  }
  if (digits.empty() || digits.front() == '+') return digits;
  std::string e164 = "+";
  // Tested before the single zero, which would otherwise also catch it: "0033 6" becomes "+336".
  if (digits.starts_with("00")) return e164.append(digits, 2);
  if (digits.front() == '0') {
    auto country = defaultCountry.load();
    if (!country->empty()) return e164.append(*country).append(digits, 1);
  }
  return digits;
}

namespace {

struct Token {
  std::string_view token, value;
};
using Tokens = std::array<Token, 3>;

// The tokens hold views, so call and e164 must outlive them.
Tokens tokensOf(const call::Call& call, const std::string& e164) {
  return {{{"{number}", call.Number}, {"{name}", call.Name}, {"{e164}", e164}}};
}

// The token that begins at tmpl[i], or nullptr.
const Token* tokenAt(const Tokens& tokens, std::string_view tmpl, std::size_t i) {
  if (tmpl[i] != '{') return nullptr;
  for (const auto& t : tokens) {
    if (tmpl.substr(i).starts_with(t.token)) return &t;
  }
  return nullptr;
}

// Expand; when fromCall is set, it also receives, for each byte of the result, whether a value of
// the call wrote it.
std::string expand(std::string_view tmpl, const call::Call& call, Values values,
                   std::vector<bool>* fromCall) {
  const std::string e164 = toE164(call.Number);
  const Tokens tokens = tokensOf(call, e164);
  std::string out;
  out.reserve(tmpl.size() + 32);
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const Token* t = tokenAt(tokens, tmpl, i);
    if (!t) {
      // A "{" that begins no token is copied like other text, and scanning resumes at the next
      // byte.
      out.push_back(tmpl[i++]);
      if (fromCall) fromCall->push_back(false);
      continue;
    }
    if (values == Values::URLEncoded) {
      text::AppendPercentEncoded(out, t->value);
    } else {
      out += t->value;
    }
    // Marks only the bytes just added, keeping fromCall as long as out; an empty value adds none.
    if (fromCall) fromCall->resize(out.size(), true);
    i += t->token.size();
  }
  return out;
}

}  // namespace

std::string Expand(std::string_view tmpl, const call::Call& call, Values values) {
  return expand(tmpl, call, values, nullptr);
}

Leading leadingFromCall(std::string_view tmpl, const call::Call& call, Values values) {
  std::vector<bool> fromCall;
  const std::string out = expand(tmpl, call, values, &fromCall);
  // The whole expansion is decoded, not each piece: a character may be split between the
  // template's text and a value, or between two values.
  for (std::size_t i = 0; i < out.size();) {
    const text::Rune r = text::DecodeRune(out, i);
    const std::size_t end = i + r.size;
    if (!text::IsSpace(r.value)) {
      const auto bytes = fromCall.begin();
      // One byte from a value is enough to make the character the caller's; only a character
      // wholly from the template gives the empty result.
      if (std::find(bytes + i, bytes + end, true) == bytes + end) return {};
      return {r.value, out.substr(0, end)};
    }
    i = end;
  }
  return {};
}

void SetDefaultCountry(std::string_view code) {
  std::string_view trimmed = text::TrimSpace(code);
  // Trimming comes first so that " +33" loses its plus too; toE164 adds its own.
  if (trimmed.starts_with('+')) trimmed.remove_prefix(1);
  defaultCountry.store(std::make_shared<const std::string>(trimmed));
}

}  // namespace rw::actions
