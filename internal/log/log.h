// The process-wide structured logger. A record is one line of key=value fields: time (local, RFC
// 3339 with milliseconds), level, msg, then the event's attributes in order. Each line is
// formatted whole, queued under one lock and written to every output in turn; a failed write to
// one output never keeps the line from the others. An output that others than the user may read
// (a service manager's journal) gets WARN and ERROR lines alone, without the values that a call
// brought (Caller). Any thread may log, at any time; the logger has no thread of its own, and the
// lines are written by the logging threads themselves (see Logger).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace rw::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

using List = std::vector<std::string>;
using FieldMap = std::map<std::string, std::vector<std::string>>;

// Values that come from outside the connector (a request, or what a request made) are written
// bounded, so that no request can make a line long: a text is cut to kMaxOutsideBytes on a
// character boundary and marked with text::kCutMark; a form lists at most kMaxOutsidePairs values,
// within about kMaxOutsideFormBytes, then how many more there were.
inline constexpr std::size_t kMaxOutsideBytes = 256;
inline constexpr std::size_t kMaxOutsidePairs = 32;
inline constexpr std::size_t kMaxOutsideFormBytes = 3072;

// A text from outside, written bounded.
struct Cut {
  std::string_view text;
};
// A form from outside, written bounded: map[key:[value ...] ... (+N more)]. more counts values
// that the map itself no longer holds.
struct CutMap {
  const FieldMap* map;
  std::size_t more = 0;
};

// Marks an attribute's value as the caller's: a number, a name, or what carries them (a report's
// form, the URL or arguments an action was given, an error that quotes them). Such a value goes to
// the user's own outputs alone, never to one that others may read (Audience::kOthers):
// {"number", Caller{Cut{call.Number}}}.
template <class T>
struct Caller {
  T value;
};
template <class T>
Caller(T) -> Caller<T>;

// One attribute of an event. It refers to its value, which must outlive the logging call.
struct Attr {
  using Value =
      std::variant<std::string_view, std::int64_t, const List*, const FieldMap*, Cut, CutMap>;
  std::string_view key;
  Value value;
  bool caller = false;  // the caller's value (see Caller)

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, std::int64_t v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(std::int64_t{v}) {}
  Attr(std::string_view k, std::size_t v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view k, const List& v) : key(k), value(&v) {}
  Attr(std::string_view k, const FieldMap& v) : key(k), value(&v) {}
  Attr(std::string_view k, const rw::Error& e) : key(k), value(std::string_view(e.message)) {}
  Attr(std::string_view k, Cut v) : key(k), value(v) {}
  Attr(std::string_view k, CutMap v) : key(k), value(v) {}
  template <class T>
  Attr(std::string_view k, const Caller<T>& v) : Attr(k, v.value) {
    caller = true;
  }
};

// Which attributes a line is formatted with: all, or all but the caller's.
enum class Fields { kAll, kWithoutCaller };

// Formats one record, line feed included.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs);
// The same with the local time already worked out.
std::string FormatLine(const platform::LocalTime& t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs);
// Appends the formatted record, line feed included, to out.
void appendLine(std::string& out, const platform::LocalTime& t, Level level, std::string_view msg,
                std::initializer_list<Attr> attrs, Fields fields = Fields::kAll);

// The value of the field key in a line of that form, its quoting undone; nothing when the line
// has no such field or is not of that form up to it.
std::optional<std::string> FieldValue(std::string_view line, std::string_view key);

// t in RFC 3339 form with milliseconds, as the lines carry it: 2026-07-07T08:50:46.123+02:00, or
// with Z for a zero offset.
std::string FormatTime(const platform::LocalTime& t);

// DEBUG, INFO, WARN or ERROR; a level between two of them is written as the lower name with the
// difference, as in INFO+2 or DEBUG-1.
std::string levelName(Level level);

class RequestLines;
// How many budgets of request lines there are (Budget, below).
inline constexpr std::size_t kBudgets = 3;

// Who may read an output, which decides what it is given.
enum class Audience {
  kUser,    // the user alone (the log file, a terminal): every line, whole
  kOthers,  // others too (a service manager's journal, which an administrator reads): WARN and
            // ERROR lines alone, each without its caller's values (Caller)
};

// An output of a logger, and who may read it.
struct Output {
  std::unique_ptr<platform::Sink> sink;
  Audience audience = Audience::kUser;
};

// Threads: any thread may call every member, from any number of threads at once. mu_ guards
// queued_, queuedOthers_ and writing_; batch_, batchOthers_ and the outputs belong to the writing
// thread, the one that set writing_, and min_ and forOthers_ never change. There is no thread of
// its own: a thread that queues lines while no write is under way becomes the writing thread, and
// its call returns only once it has written every line queued meanwhile, other threads' included;
// LogTo waits until it can become the writing thread. Flush writes nothing itself: it waits for
// the writing thread to empty the queue. A thread that finds kMaxQueued bytes queued waits for the
// writing thread to take them. A logger must outlive every call on it; one installed as the
// default is kept until the process ends.
class Logger {
 public:
  // The outputs (sinks) are written by one thread at a time, the writing thread, which is not
  // always the same thread, and never under mu_: a sink needs no lock of its own for the logger,
  // and must not depend on which thread calls it. A slow sink holds up the thread that happens to
  // be writing, and the others only once the queue is full or when they call LogTo or Flush.
  // Every output is the user's alone (Audience::kUser).
  explicit Logger(std::vector<std::unique_ptr<platform::Sink>> outputs, Level min = Level::Info);
  // The same, with who may read each output.
  explicit Logger(std::vector<Output> outputs, Level min = Level::Info);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  // Writes the record to one output alone, the one at index among those the logger was made
  // with, after every line queued before it: for what the other outputs already say otherwise.
  // An output that others read gets it as it gets any record. Nothing happens when there is no
  // such output.
  void LogTo(std::size_t index, Level level, std::string_view msg,
             std::initializer_list<Attr> attrs = {});
  // Whether a record of this level would be written.
  bool Enabled(Level level) const { return level >= min_; }
  // Returns once every line logged so far has been written to the outputs.
  void Flush();

 private:
  friend class Hold;
  // Lines are queued under the lock and written, outside it, by whichever logging thread finds
  // no write under way: it writes every queued line, in order, to each output in turn, until the
  // queue is empty. The lock is thus held for a copy, never for a system call, and lines that
  // arrive together go out in one write per output. The outputs that others read have a queue of
  // their own, filled at the same time, with only what they may see of the same lines.
  static constexpr std::size_t kMaxQueued = 1 << 20;  // callers wait beyond this

  // Whether the outputs that others read get a record of this level.
  bool toOthers(Level level) const { return forOthers_ && level >= Level::Warn; }
  // Queues whole lines, line feeds included, as if logged one after the other: all for the user's
  // outputs, others (what they may see of the same lines) for those that others read.
  void queue(std::string_view all, std::string_view others);
  // Writes what is queued, as the writing thread, until nothing is; called and returns locked.
  void drain(std::unique_lock<std::mutex>& lock);
  // Whether scope may write a line now under its budget, its share of the budget's rate taken at
  // its first line under it.
  bool admitted(RequestLines& scope);

  std::mutex mu_;
  std::condition_variable drained_;
  std::string queued_;
  std::string queuedOthers_;
  // The lines being written; touched only by the writing thread.
  std::string batch_;
  std::string batchOthers_;
  bool writing_ = false;
  std::vector<Output> outputs_;
  bool forOthers_ = false;  // whether any output is read by others
  Level min_;
  // The rates of the budgets of request lines (RequestLines), the log's own, so that a logger
  // begins with every burst whole: for each budget, the steady-clock time in nanoseconds from
  // which it next allows a request; changed by any logging thread, without a lock.
  std::atomic<std::int64_t> due_[kBudgets] = {};
};

// Installs logger as the process-wide default. Until the first call the default writes to standard
// error. A null logger is ignored. Safe while other threads log: a record already under way
// finishes on the logger it started with, and every logger once installed is kept until the
// process ends (its outputs stay open).
void SetDefault(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> Default();

void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});
// Flushes the default logger; call before ending the process without running destructors.
void Flush();

// Holds back the default logger's lines made on this thread while it lives (or until Release),
// then queues them together, so that the few lines of one request go out in one write per output
// instead of one each. Lines of other threads are not held. A Hold belongs to the thread that made
// it: Release and the destructor run on that thread. Its state is the thread's own, so no lock.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void Release();

 private:
  friend class Logger;
  bool released_ = false;
  // Kept by the thread's outermost Hold: the logger held back and the lines it holds for it, for
  // the user's outputs and (taken at the first such line) for those that others read.
  Logger* logger_ = nullptr;
  std::string* lines_ = nullptr;
  std::string* othersLines_ = nullptr;
};

// The lines that requests from outside cause are kept to a rate, so that no client can fill the
// disk through the log. There are three budgets, each its own rate, so that a flood of one kind
// costs the others nothing: kRefused for requests that are turned away (another user's connection,
// a wrong or missing key, a refused host, site or origin), kReport for accepted call reports (their
// own lines and those of the actions they start), kRequest for every other request. A budget
// writes the lines of so many requests a second, after a first burst of kRequestBurst; the lines
// of the others are left out, and one WARN line "log lines left out" a second at most for each
// budget that left some out says which ("kind") and how many ("count").
enum class Budget { kRequest, kRefused, kReport };
static_assert(static_cast<std::size_t>(Budget::kReport) + 1 == kBudgets);
inline constexpr int kRequestsPerSecond = 50;
inline constexpr int kRefusedPerSecond = 50;
inline constexpr int kReportsPerSecond = 20;
inline constexpr int kRequestBurst = 100;

// One request's scope on the thread that made it: the lines that thread logs while the object
// lives count against the scope's budget. The budget is taken lazily: the request takes its share
// of a budget when it logs its first line under it, so that a request that logs nothing takes
// nothing, and one whose budget changes (LinesAs) before it logs takes nothing of the first.
// Beyond the rate, every line under that budget is dropped and counted. A scope made while
// another lives on the same thread changes nothing: the outer one is the request's. It belongs to
// that thread, which destroys it too; the rates themselves are those of the logger the lines go to,
// shared by every thread and taken without a lock. Lines logged outside any scope are never
// dropped.
class RequestLines {
 public:
  explicit RequestLines(Budget budget = Budget::kRequest);
  ~RequestLines();
  RequestLines(const RequestLines&) = delete;
  RequestLines& operator=(const RequestLines&) = delete;

  // Whether lines under the scope's budget are left out; false until it has logged under it.
  bool muted() const;

 private:
  friend class Logger;
  friend void LinesAs(Budget budget);
  enum class Share : unsigned char { kUntaken, kWritten, kLeftOut };

  bool outermost_ = false;
  Budget budget_;
  Share shares_[kBudgets] = {};
};

// Puts the lines that the calling thread logs from now on, within its request scope, under budget:
// for a handler once it knows what the request is. Does nothing outside a scope.
void LinesAs(Budget budget);

}  // namespace rw::log
