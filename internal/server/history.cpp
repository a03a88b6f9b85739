/*
 * Turns a call and the outcomes of its actions into an entry, keeps entries in a fixed ring and
 * writes them out as JSON. Begin makes the entry, SetActions fills in its actions and Add moves it
 * into the ring. Program exits travel apart from this, through the shared Ends object, and are
 * looked up by action index when JSON runs.
 */
#include "server/history.h"

#include <chrono>
#include <utility>

#include "json/json.h"
#include "log/log.h"
#include "platform/clock.h"
#include "text/text.h"

namespace rw::server {
namespace {

std::string cut(std::string_view s) {
  return text::Bounded(s, History::kMaxText);
}

// Whether value is one of words as a trigger compares them (trimmed, in any letter case).
template <std::size_t N>
bool known(std::string_view value, const std::string_view (&words)[N]) {
  for (std::string_view w : words) {
    if (text::EqualFold(text::TrimSpace(value), w)) return true;
  }
  return false;
}

}  // namespace

std::string FormatUTC(std::chrono::system_clock::time_point t) {
  // Rounding down rather than toward zero keeps the milliseconds within 0 to 999 before 1970 too:
  // half a second before the epoch gives second -1 and 500 ms.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  return log::FormatTime(platform::UTCTime(secs, static_cast<int>(ms)));
}

namespace {

void member(json::Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

}  // namespace

History::Entry History::Begin(std::chrono::system_clock::time_point time, const call::Call& call,
                              std::string_view origin, std::string_view source,
                              std::string_view outcome) {
  // The values follow the order of Entry's fields. source and outcome stay views, so their text
  // must outlive the entry; ends, left out here, gets its own new object from the default
  // initializer.
  Entry e{time,
          cut(call.Number),
          cut(call.Name),
          cut(call.Direction),
          cut(call.State),
          cut(origin),
          source,
          outcome,
          {}};
  if (!known(call.Direction, call::kDirections)) e.unknownWords.push_back("direction");
  if (!known(call.State, call::kStates)) e.unknownWords.push_back("state");
  return e;
}

void History::Ends::Set(std::size_t action, platform::Exit e) {
  std::lock_guard lock(mu_);
  // Exits may arrive in any order: one for action 2 coming first grows the list to three, and Get
  // finds nothing for 0 and 1 until they are set.
  if (ends_.size() <= action) ends_.resize(action + 1);
  ends_[action] = e;
}

std::optional<platform::Exit> History::Ends::Get(std::size_t action) const {
  std::lock_guard lock(mu_);
  return action < ends_.size() ? ends_[action] : std::nullopt;
}

// Actions are appended in the order of outcomes, and JSON uses their position to look up exits.
// Call it once per entry, or the indexes no longer agree with those given to Ends::Set.
void History::SetActions(Entry& e, const std::vector<actions::Outcome>& outcomes) {
  e.actions.reserve(outcomes.size());
  for (const auto& o : outcomes) {
    Action a{cut(o.action->Name), cut(o.action->Type), {}, {}, {}, {}, {}};
    switch (o.result) {
      case actions::Outcome::Result::kRan:
        a.result = "ran";
        a.target = cut(o.detail);
        break;
      case actions::Outcome::Result::kFailed:
        a.result = "failed";
        a.err = cut(o.detail);
        // code is a view, so the text behind kind must live as long as the entry does.
        a.code = o.kind;
        for (const auto& [name, value] : o.values) a.values.emplace_back(name, cut(value));
        break;
      case actions::Outcome::Result::kUnknownType:
        a.result = "unknown type";
        break;
    }
    e.actions.push_back(std::move(a));
  }
}

void History::Add(Entry e) {
  {
    std::lock_guard lock(mu_);
    std::swap(ring_[next_], e);
    // After slot 49 comes slot 0, so the 51st entry takes the place of the first while size_ stays
    // at 50.
    next_ = (next_ + 1) % kSize;
    if (size_ < kSize) ++size_;
  }
  // e now holds the entry that was dropped, freed outside the lock.
}

std::string History::JSON() const {
  json::Writer w(false);
  w.BeginObject();
  w.Key("calls");
  w.BeginArray();
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < size_; ++i) {
    // next_ - 1 is the newest slot. Adding kSize first keeps the unsigned sum from going below
    // zero: with next_ 0 and i 0 this reads slot 49.
    const Entry& e = ring_[(next_ + kSize - 1 - i) % kSize];
    w.BeginObject();
    member(w, "time", FormatUTC(e.time));
    member(w, "number", e.number);
    member(w, "name", e.name);
    member(w, "direction", e.direction);
    member(w, "state", e.state);
    member(w, "origin", e.origin);
    member(w, "source", e.source);
    member(w, "outcome", e.outcome);
    w.Key("actions");
    w.BeginArray();
    for (const Action& a : e.actions) {
      w.BeginObject();
      member(w, "action", a.action);
      member(w, "type", a.type);
      member(w, "result", a.result);
      if (a.result == "failed") member(w, "err", a.err);
      if (!a.code.empty()) member(w, "code", a.code);
      if (!a.values.empty()) {
        w.Key("values");
        w.BeginObject();
        for (const auto& [name, value] : a.values) member(w, name, value);
        w.EndObject();
      }
      if (a.result == "ran") member(w, "target", a.target);
      // The index is the distance from the start of the vector, so a must refer to the element
      // itself, not to a copy.
      if (const auto end = e.ends->Get(static_cast<std::size_t>(&a - e.actions.data()))) {
        member(w, "exit", (end->signaled ? "signal " : "status ") + std::to_string(end->code));
      }
      w.EndObject();
    }
    w.EndArray();
    if (!e.unknownWords.empty()) {
      w.Key("unknown_words");
      w.BeginArray();
      for (std::string_view word : e.unknownWords) w.String(word);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace rw::server
