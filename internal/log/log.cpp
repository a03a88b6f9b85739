#include "log/log.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "text/text.h"

namespace rw::log {
namespace {

// Per-thread buffers, so that a steady stream of records allocates nothing once they have grown.
constexpr std::size_t kLineReserve = 512;
constexpr std::size_t kBatchReserve = 8 * kLineReserve;
constexpr std::size_t kMaxKeptBuffer = 64 * 1024;
constexpr std::size_t kKeepCapacity = 64 * 1024;  // larger buffers are released after use

std::string& LineBuffer() {
  thread_local std::string buf;
  return buf;
}

std::string& ValueScratch() {
  thread_local std::string buf;
  return buf;
}

void Trim(std::string& buf) {
  if (buf.capacity() > kKeepCapacity) {
    std::string().swap(buf);
  }
}

void AppendDigits(std::string& out, int v, int width) {
  char buf[12];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v < 0 ? -static_cast<long long>(v) : v);
  (void)ec;
  int n = static_cast<int>(end - buf);
  if (v < 0) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  out.append(buf, end);
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// RFC 3339 with milliseconds: 2026-07-07T08:50:46.123+02:00, or Z for a zero offset. An offset
// with seconds is cut to whole minutes.
void AppendTime(std::string& out, const platform::LocalTime& t) {
  AppendDigits(out, t.year, 4);
  out.push_back('-');
  AppendDigits(out, t.month, 2);
  out.push_back('-');
  AppendDigits(out, t.day, 2);
  out.push_back('T');
  AppendDigits(out, t.hour, 2);
  out.push_back(':');
  AppendDigits(out, t.minute, 2);
  out.push_back(':');
  AppendDigits(out, t.second, 2);
  out.push_back('.');
  AppendDigits(out, t.millisecond, 3);
  if (t.offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  int minutes = t.offset_seconds / 60;
  if (minutes < 0) {
    out.push_back('-');
    minutes = -minutes;
  } else {
    out.push_back('+');
  }
  AppendDigits(out, minutes / 60, 2);
  out.push_back(':');
  AppendDigits(out, minutes % 60, 2);
}

void AppendLevel(std::string& out, Level level) {
  auto v = static_cast<int>(level);
  const char* name;
  int base;
  if (v < static_cast<int>(Level::Info)) {
    name = "DEBUG";
    base = static_cast<int>(Level::Debug);
  } else if (v < static_cast<int>(Level::Warn)) {
    name = "INFO";
    base = static_cast<int>(Level::Info);
  } else if (v < static_cast<int>(Level::Error)) {
    name = "WARN";
    base = static_cast<int>(Level::Warn);
  } else {
    name = "ERROR";
    base = static_cast<int>(Level::Error);
  }
  out += name;
  long long diff = static_cast<long long>(v) - base;
  if (diff != 0) {
    if (diff > 0) out.push_back('+');
    AppendInt(out, diff);
  }
}

// A key or a value: bare unless it needs quoting.
void AppendText(std::string& out, std::string_view s) {
  if (text::NeedsQuoting(s)) {
    text::AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// [a b c]
void AppendList(std::string& out, const List& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(list[i]);
  }
  out.push_back(']');
}

void AppendValue(std::string& out, const Attr::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          AppendText(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          AppendInt(out, v);
        } else {
          // A list or a map: rendered whole, then quoted as one text where needed.
          std::string& scratch = ValueScratch();
          scratch.clear();
          if (v == nullptr) {
            scratch += std::is_same_v<T, const List*> ? "[]" : "map[]";
          } else if constexpr (std::is_same_v<T, const List*>) {
            AppendList(scratch, *v);
          } else {
            scratch += "map[";
            bool first = true;
            for (const auto& [key, values] : *v) {  // std::map: ascending byte order of keys
              if (!first) scratch.push_back(' ');
              first = false;
              scratch += key;
              scratch.push_back(':');
              AppendList(scratch, values);
            }
            scratch.push_back(']');
          }
          AppendText(out, scratch);
          Trim(scratch);
        }
      },
      value);
}

std::shared_ptr<Logger> StderrLogger() {
  std::vector<std::unique_ptr<platform::Sink>> outputs;
  outputs.push_back(platform::StderrSink());
  return std::make_shared<Logger>(std::move(outputs), Level::Info);
}

// The process-wide default. Logging reads one atomic pointer; the loggers it can point to are all
// kept alive in `installed` until the process ends, so a record that started on a logger replaced
// meanwhile still finishes on it. The state itself is never destroyed, so that threads still
// logging while the process exits find it intact.
struct DefaultState {
  std::mutex mu;
  std::vector<std::shared_ptr<Logger>> installed;  // every logger ever made the default
  std::shared_ptr<Logger> current;
  std::atomic<Logger*> fast{nullptr};

  void Install(std::shared_ptr<Logger> logger) {
    std::lock_guard<std::mutex> lock(mu);
    bool known = false;
    for (const auto& l : installed) known = known || l == logger;
    if (!known) installed.push_back(logger);
    fast.store(logger.get(), std::memory_order_release);
    current = std::move(logger);
  }
};

DefaultState& State() {
  static DefaultState* state = [] {
    auto* s = new DefaultState;
    s->Install(StderrLogger());
    return s;
  }();
  return *state;
}

Logger& DefaultRef() {
  return *State().fast.load(std::memory_order_acquire);
}

}  // namespace

void AppendLine(std::string& out, const platform::LocalTime& t, Level level, std::string_view msg,
                std::initializer_list<Attr> attrs) {
  out += "time=";
  AppendTime(out, t);
  out += " level=";
  AppendLevel(out, level);
  out += " msg=";
  AppendText(out, msg);
  for (const Attr& a : attrs) {
    out.push_back(' ');
    AppendText(out, a.key);
    out.push_back('=');
    AppendValue(out, a.value);
  }
  out.push_back('\n');
}

std::string FormatLine(const platform::LocalTime& t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(kLineReserve);
  AppendLine(out, t, level, msg, attrs);
  return out;
}

std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  return FormatLine(platform::ToLocalTime(t), level, msg, attrs);
}

std::string LevelName(Level level) {
  std::string out;
  AppendLevel(out, level);
  return out;
}

Logger::Logger(std::vector<std::unique_ptr<platform::Sink>> outputs, Level min)
    : outputs_(std::move(outputs)), min_(min) {
  queued_.reserve(kBatchReserve);
  batch_.reserve(kBatchReserve);
}

namespace {

// The lines held back on this thread by a Hold, and the logger they belong to.
struct Held {
  int depth = 0;
  Logger* logger = nullptr;
  std::string lines;
};

Held& HeldLines() {
  thread_local Held held;
  return held;
}

}  // namespace

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  platform::LocalTime now = platform::ToLocalTime(std::chrono::system_clock::now());
  Held& held = HeldLines();
  if (held.depth > 0 && held.logger == this) {
    AppendLine(held.lines, now, level, msg, attrs);
    return;
  }
  std::string& line = LineBuffer();
  line.clear();
  if (line.capacity() < kLineReserve) line.reserve(kLineReserve);
  AppendLine(line, now, level, msg, attrs);
  Write(line);
  Trim(line);
}

void Logger::Write(std::string_view lines) {
  std::unique_lock<std::mutex> lock(mu_);
  drained_.wait(lock, [&] { return queued_.size() < kMaxQueued; });
  queued_ += lines;
  if (writing_) return;  // the thread that is writing takes these lines too
  writing_ = true;
  while (!queued_.empty()) {
    batch_.swap(queued_);
    lock.unlock();
    for (const auto& out : outputs_) {
      if (out) out->Write(batch_);  // a failed or short write loses the lines on that output only
    }
    batch_.clear();
    lock.lock();
    drained_.notify_all();
  }
  writing_ = false;
  // A burst leaves large buffers behind; give them back.
  if (queued_.capacity() > kMaxKeptBuffer) std::string().swap(queued_);
  if (batch_.capacity() > kMaxKeptBuffer) std::string().swap(batch_);
  drained_.notify_all();
}

Hold::Hold() {
  Held& held = HeldLines();
  if (held.depth++ == 0) {
    held.logger = &DefaultRef();  // installed loggers live until the process ends
    if (held.lines.capacity() < kLineReserve * 2) held.lines.reserve(kLineReserve * 2);
  }
}

Hold::~Hold() {
  Release();
}

void Hold::Release() {
  if (released_) return;
  released_ = true;
  Held& held = HeldLines();
  if (--held.depth > 0) return;
  if (!held.lines.empty()) held.logger->Write(held.lines);
  held.lines.clear();
  held.logger = nullptr;
  Trim(held.lines);
}

void Logger::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  drained_.wait(lock, [&] { return !writing_ && queued_.empty(); });
}

void SetDefault(std::shared_ptr<Logger> logger) {
  if (!logger) return;
  State().Install(std::move(logger));
}

std::shared_ptr<Logger> Default() {
  DefaultState& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  return state.current;
}

void Info(std::string_view msg, std::initializer_list<Attr> attrs) {
  DefaultRef().Log(Level::Info, msg, attrs);
}

void Warn(std::string_view msg, std::initializer_list<Attr> attrs) {
  DefaultRef().Log(Level::Warn, msg, attrs);
}

void Error(std::string_view msg, std::initializer_list<Attr> attrs) {
  DefaultRef().Log(Level::Error, msg, attrs);
}

void Flush() {
  DefaultRef().Flush();
}

}  // namespace rw::log
