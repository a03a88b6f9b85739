// The record of recent calls: the last kSize call reports that reached the origin policy (those it
// refused included) and simulated calls, each with what its actions did. In memory only, so that
// it is empty after a restart: callers' numbers and names are personal data. Every text is cut to
// kMaxText bytes, so the record holds a bounded amount of memory whatever reports arrive.
//
// Any thread may call Add and JSON. The record's lock is its own; it is held to move one entry in
// or to write the list out, never while actions run.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "call/call.h"
#include "platform/process.h"

namespace rw::server {

// Threads: Add and JSON from any number of threads at once; mu_ guards ring_, next_ and size_.
// Begin and SetActions touch only the entry they are given.
class History {
 public:
  static constexpr std::size_t kSize = 50;
  static constexpr std::size_t kMaxText = 256;

  // What one matching action did: result "ran", "failed" or "unknown type"; err for "failed",
  // with its kind (code) and the texts it names when it has them; target, when it ran, what it
  // started (the URL opened, the command line run).
  struct Action {
    std::string action, type;
    std::string_view result;
    std::string err, target;
    std::string_view code;
    ErrorValues values;
  };
  // How the programs that an entry's actions started have ended so far, by the index of the
  // action: told by the threads that wait for the programs, which may come before the entry is
  // kept or after it has been dropped, and read when the record is written out. Set and Get from
  // any thread; mu_ guards ends_. JSON calls Get under the record's lock: this one is always the
  // inner of the two.
  class Ends {
   public:
    void Set(std::size_t action, platform::Exit e);
    std::optional<platform::Exit> Get(std::size_t action) const;

   private:
    mutable std::mutex mu_;
    std::vector<std::optional<platform::Exit>> ends_;
  };
  struct Entry {
    std::chrono::system_clock::time_point time;
    std::string number, name, direction, state, origin;
    std::string_view source;   // "plugin" or "test"
    std::string_view outcome;  // "dispatched" or "rejected"
    std::vector<Action> actions;
    // "direction" and "state" when the call's is none of the words that the page offers.
    std::vector<std::string_view> unknownWords;
    std::shared_ptr<Ends> ends = std::make_shared<Ends>();
  };

  // An entry for the call, its texts cut, without actions yet.
  static Entry Begin(std::chrono::system_clock::time_point time, const call::Call& call,
                     std::string_view origin, std::string_view source, std::string_view outcome);
  // Adds to e what Dispatch returned, its texts cut.
  static void SetActions(Entry& e, const std::vector<actions::Outcome>& outcomes);

  // Keeps e as the newest entry, dropping the oldest beyond kSize.
  void Add(Entry e);

  // {"calls":[...]}: the entries newest first, compact, without a line feed. A failed action with
  // a kind has it as "code", and the texts its error names as the object "values". An action whose
  // program has ended says how as "exit": "status N" (failed unless N is 0) or, killed by a
  // signal, "signal N"; an entry with unknown words names their fields in "unknown_words".
  std::string JSON() const;

 private:
  mutable std::mutex mu_;
  std::array<Entry, kSize> ring_;
  std::size_t next_ = 0;  // where the next entry goes
  std::size_t size_ = 0;
};

// t in UTC, RFC 3339 with milliseconds: 2026-07-07T06:50:46.123Z.
std::string FormatUTC(std::chrono::system_clock::time_point t);

}  // namespace rw::server
