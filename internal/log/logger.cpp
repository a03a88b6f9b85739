// The logger: lines queued under one lock and written to every output in turn, the process-wide
// default, and the lines of one thread held back to go out together.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <string_view>
#include <thread>
#include <utility>

#include "log/buffers.h"
#include "log/log.h"

namespace rw::log {
namespace {

constexpr std::size_t kBatchReserve = 8 * kLineReserve;
constexpr std::size_t kMaxKeptBuffer = 64 * 1024;

// The thread's outermost Hold and how many Holds it has open. Plain values on purpose: a
// thread_local object with a destructor can be destroyed after its storage has been given back
// when a thread ends (MinGW-w64's run-time does so), and a connection thread ends with every
// connection.
thread_local Hold* heldBy = nullptr;
thread_local int heldDepth = 0;
// The thread's request scope, the outermost RequestLines alive on it.
thread_local RequestLines* scopeHere = nullptr;

constexpr std::size_t slot(Budget b) {
  return static_cast<std::size_t>(b);
}

// What the summaries call each budget, and its rate.
struct BudgetInfo {
  std::string_view kind;
  int perSecond;
};
constexpr BudgetInfo kBudgetInfo[kBudgets] = {
    {"request", kRequestsPerSecond},
    {"refused", kRefusedPerSecond},
    {"report", kReportsPerSecond},
};
static_assert(slot(Budget::kRequest) == 0 && slot(Budget::kRefused) == 1 &&
              slot(Budget::kReport) == 2);

// Lines dropped under each budget, and the thread that reports them: started at a drop when none
// runs, it writes one summary a second for each budget that dropped lines, and ends once a second
// leaves nothing. Never destroyed, like the default logger's state, so that it outlives every
// thread that logs. add runs on any thread that drops a line, report on the thread that add
// starts; both take only atomics, so a flood of drops never queues on a lock. Of a drop made while
// the reporter ends, either the drop sees reporting cleared and starts another, or the reporter
// sees the count and goes on (all sequentially consistent).
struct LeftOut {
  std::atomic<std::uint64_t> counts[kBudgets] = {};
  std::atomic<bool> reporting{false};

  void add(Budget b) {
    counts[slot(b)].fetch_add(1);
    if (!reporting.exchange(true)) std::thread([this] { report(); }).detach();
  }

  bool pending() const {
    return std::any_of(std::begin(counts), std::end(counts), [](const auto& c) { return c > 0; });
  }

  void report() {
    for (;;) {
      // The lines of the second that began with the first drop are counted together.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (std::size_t i = 0; i < kBudgets; ++i) {
        if (const std::uint64_t n = counts[i].exchange(0); n > 0) {
          Warn("log lines left out", {{"kind", kBudgetInfo[i].kind},
                                      {"count", static_cast<std::int64_t>(n)},
                                      {"requests_per_second", kBudgetInfo[i].perSecond}});
        }
      }
      if (pending()) continue;
      reporting = false;
      if (!pending() || reporting.exchange(true)) return;
    }
  }
};

LeftOut& leftOut() {
  static LeftOut* state = new LeftOut;
  return *state;
}

// Whether a request may have its lines written under the budget whose next allowance is at due:
// a generic cell rate algorithm. Each request moves due on by one interval from whichever is later,
// now or due; a request that would move it further than the burst allows ahead of now is beyond
// the rate. Lock-free, so that requests never wait on each other here.
bool withinRate(std::atomic<std::int64_t>& due, int perSecond) {
  const std::int64_t interval = 1'000'000'000 / perSecond;  // nanoseconds
  const std::int64_t tolerance = (kRequestBurst - 1) * interval;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t d = due.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t from = std::max(d, now);
    if (from - now > tolerance) return false;
    if (due.compare_exchange_weak(d, from + interval, std::memory_order_relaxed)) return true;
  }
}

std::vector<Output> userOutputs(std::vector<std::unique_ptr<platform::Sink>> sinks) {
  std::vector<Output> outputs;
  outputs.reserve(sinks.size());
  for (auto& sink : sinks) outputs.push_back({std::move(sink), Audience::kUser});
  return outputs;
}

// Whether any of attrs is a caller's value, which outputs that others read never get.
bool withCaller(std::initializer_list<Attr> attrs) {
  return std::any_of(attrs.begin(), attrs.end(), [](const Attr& a) { return a.caller; });
}

std::shared_ptr<Logger> stderrLogger() {
  std::vector<std::unique_ptr<platform::Sink>> outputs;
  outputs.push_back(platform::StderrSink());
  return std::make_shared<Logger>(std::move(outputs), Level::Info);
}

// The process-wide default. Logging reads one atomic pointer; the loggers it can point to are all
// kept alive in `installed` until the process ends, so a record that started on a logger replaced
// meanwhile still finishes on it. The state itself is never destroyed, so that threads still
// logging while the process exits find it intact. Any thread may install: mu guards installed and
// current; fast is read without it.
struct DefaultState {
  std::mutex mu;
  std::vector<std::shared_ptr<Logger>> installed;  // every logger ever made the default
  std::shared_ptr<Logger> current;
  std::atomic<Logger*> fast{nullptr};

  void install(std::shared_ptr<Logger> logger) {
    std::lock_guard<std::mutex> lock(mu);
    bool known = false;
    for (const auto& l : installed) known = known || l == logger;
    if (!known) installed.push_back(logger);
    fast.store(logger.get(), std::memory_order_release);
    current = std::move(logger);
  }
};

DefaultState& defaultState() {
  static DefaultState* state = [] {
    auto* s = new DefaultState;
    s->install(stderrLogger());
    return s;
  }();
  return *state;
}

Logger& defaultRef() {
  return *defaultState().fast.load(std::memory_order_acquire);
}

}  // namespace

Logger::Logger(std::vector<std::unique_ptr<platform::Sink>> outputs, Level min)
    : Logger(userOutputs(std::move(outputs)), min) {}

Logger::Logger(std::vector<Output> outputs, Level min) : outputs_(std::move(outputs)), min_(min) {
  forOthers_ = std::any_of(outputs_.begin(), outputs_.end(),
                           [](const Output& o) { return o.audience == Audience::kOthers; });
  queued_.reserve(kBatchReserve);
  batch_.reserve(kBatchReserve);
  if (forOthers_) {
    queuedOthers_.reserve(kBatchReserve);
    batchOthers_.reserve(kBatchReserve);
  }
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  if (scopeHere && !admitted(*scopeHere)) {
    leftOut().add(scopeHere->budget_);
    return;
  }
  platform::LocalTime now = platform::ToLocalTime(std::chrono::system_clock::now());
  if (heldBy && heldBy->logger_ == this) {
    std::string& held = *heldBy->lines_;
    const std::size_t start = held.size();
    appendLine(held, now, level, msg, attrs);
    if (toOthers(level)) {
      if (!heldBy->othersLines_) heldBy->othersLines_ = takeBuffer();
      std::string& others = *heldBy->othersLines_;
      if (withCaller(attrs)) {
        appendLine(others, now, level, msg, attrs, Fields::kWithoutCaller);
      } else {
        others.append(held, start);
      }
    }
    return;
  }
  Buffer line;
  appendLine(*line, now, level, msg, attrs);
  if (!toOthers(level)) return queue(*line, {});
  if (!withCaller(attrs)) return queue(*line, *line);
  // Rare: a warning or an error that carries a caller's values is formatted a second time.
  Buffer without;
  appendLine(*without, now, level, msg, attrs, Fields::kWithoutCaller);
  queue(*line, *without);
}

bool Logger::admitted(RequestLines& scope) {
  const std::size_t b = slot(scope.budget_);
  RequestLines::Share& share = scope.shares_[b];
  if (share == RequestLines::Share::kUntaken) {
    share = withinRate(due_[b], kBudgetInfo[b].perSecond) ? RequestLines::Share::kWritten
                                                          : RequestLines::Share::kLeftOut;
  }
  return share == RequestLines::Share::kWritten;
}

void Logger::queue(std::string_view all, std::string_view others) {
  std::unique_lock<std::mutex> lock(mu_);
  drained_.wait(lock, [&] { return queued_.size() < kMaxQueued; });
  queued_ += all;
  queuedOthers_ += others;
  if (writing_) return;  // the thread that is writing takes these lines too
  writing_ = true;
  drain(lock);
}

void Logger::LogTo(std::size_t index, Level level, std::string_view msg,
                   std::initializer_list<Attr> attrs) {
  if (!Enabled(level) || index >= outputs_.size() || !outputs_[index].sink) return;
  const bool forOthers = outputs_[index].audience == Audience::kOthers;
  if (forOthers && level < Level::Warn) return;
  Buffer line;
  appendLine(*line, platform::ToLocalTime(std::chrono::system_clock::now()), level, msg, attrs,
             forOthers ? Fields::kWithoutCaller : Fields::kAll);
  std::unique_lock<std::mutex> lock(mu_);
  // Becomes the writing thread once the lines before it are out, so that it writes alone; lines
  // queued meanwhile go out after it.
  drained_.wait(lock, [&] { return !writing_; });
  writing_ = true;
  lock.unlock();
  outputs_[index].sink->Write(*line);
  lock.lock();
  drain(lock);
}

void Logger::drain(std::unique_lock<std::mutex>& lock) {
  while (!queued_.empty()) {
    batch_.swap(queued_);
    batchOthers_.swap(queuedOthers_);
    lock.unlock();
    for (const auto& out : outputs_) {
      const std::string& lines = out.audience == Audience::kOthers ? batchOthers_ : batch_;
      // A failed or short write loses the lines on that output only.
      if (out.sink && !lines.empty()) out.sink->Write(lines);
    }
    batch_.clear();
    batchOthers_.clear();
    lock.lock();
    drained_.notify_all();
  }
  writing_ = false;
  // A burst leaves large buffers behind; give them back.
  for (std::string* buf : {&queued_, &batch_, &queuedOthers_, &batchOthers_}) {
    if (buf->capacity() > kMaxKeptBuffer) std::string().swap(*buf);
  }
  drained_.notify_all();
}

Hold::Hold() {
  if (heldDepth++ == 0) {
    logger_ = &defaultRef();  // installed loggers live until the process ends
    lines_ = takeBuffer();
    heldBy = this;
  }
}

Hold::~Hold() {
  Release();
}

// The outermost Hold is created first and destroyed last, so heldBy outlives every inner one.
void Hold::Release() {
  if (released_) return;
  released_ = true;
  if (--heldDepth > 0) return;
  Hold* outer = heldBy;
  heldBy = nullptr;
  std::string* others = std::exchange(outer->othersLines_, nullptr);
  if (!outer->lines_->empty()) outer->logger_->queue(*outer->lines_, others ? *others : "");
  giveBuffer(std::exchange(outer->lines_, nullptr));
  if (others) giveBuffer(others);
}

void Logger::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  drained_.wait(lock, [&] { return !writing_ && queued_.empty(); });
}

void SetDefault(std::shared_ptr<Logger> logger) {
  if (!logger) return;
  defaultState().install(std::move(logger));
}

std::shared_ptr<Logger> Default() {
  DefaultState& state = defaultState();
  std::lock_guard<std::mutex> lock(state.mu);
  return state.current;
}

void Info(std::string_view msg, std::initializer_list<Attr> attrs) {
  defaultRef().Log(Level::Info, msg, attrs);
}

void Warn(std::string_view msg, std::initializer_list<Attr> attrs) {
  defaultRef().Log(Level::Warn, msg, attrs);
}

void Error(std::string_view msg, std::initializer_list<Attr> attrs) {
  defaultRef().Log(Level::Error, msg, attrs);
}

void Flush() {
  defaultRef().Flush();
}

RequestLines::RequestLines(Budget budget) : budget_(budget) {
  if (scopeHere) return;  // an enclosing one is the request's
  scopeHere = this;
  outermost_ = true;
}

RequestLines::~RequestLines() {
  if (outermost_) scopeHere = nullptr;
}

bool RequestLines::muted() const {
  const RequestLines* scope = outermost_ ? this : scopeHere;
  return scope && scope->shares_[slot(scope->budget_)] == Share::kLeftOut;
}

void LinesAs(Budget budget) {
  if (scopeHere) scopeHere->budget_ = budget;
}

}  // namespace rw::log
