#include "router/router.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "http/conn_limits.h"
#include "http/wire.h"
#include "log/log.h"
#include "router/admission.h"
#include "router/protocol.h"

namespace rw::router {
namespace {

constexpr long kMaxUnregistered = 4;

void logUnserved(const Unserved::Line& line) {
  log::Warn("no connector for this user",
            {{"user", line.user}, {"remote", line.remote}, {"count", line.count}});
}

void logCrowded(const Unserved::Line& line) {
  log::Warn("too many connections of this user waiting; turned away",
            {{"user", line.user}, {"remote", line.remote}, {"count", line.count}});
}

// The router's 503, which a page or browser plugin may read, with when to ask again.
void unavailable(http::Response& w, std::string_view why) {
  w.Set("Connection", "close");
  w.Set("Access-Control-Allow-Origin", "*");
  w.Set("Retry-After", "1");
  http::Error(w, 503, why);
}

// The 503 of a connection turned away at the cap, whole, as the server would write it.
std::string crowdedReply() {
  http::Response w;
  unavailable(w, kTooManyWaiting);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto date = http::wire::FormatDate(std::chrono::floor<std::chrono::seconds>(now).count());
  http::wire::ReplyShape shape{.close = true};
  std::string out;
  http::wire::WriteHead(out, w, shape, std::string_view(date.data(), date.size()));
  return out + w.body;
}

// Starts a thread that the router cannot do without, trying again after a pause while the system
// has none to give; false once closedWithin(pause) says the router closed meanwhile.
template <class Fn, class Closed>
bool startThread(std::thread& t, Fn fn, Closed closedWithin) {
  std::chrono::milliseconds pause{0};
  for (http::ReportThrottle news;;) {
    try {
      t = std::thread(fn);
      return true;
    } catch (const std::system_error& e) {
      if (news.pass()) log::Warn("router cannot start a thread; trying again", {{"err", e.what()}});
    }
    pause = http::acceptBackoff(pause);
    if (closedWithin(pause)) return false;
  }
}

// "2026-12-18T09:40:00Z".
std::string utcText(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const platform::LocalTime u = platform::UTCTime(secs, 0);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", u.year, u.month, u.day, u.hour,
                u.minute, u.second);
  return buf;
}

// A field of a row: "-" when empty, quoted when it holds blanks or quotes.
std::string field(std::string_view text) {
  if (text.empty()) return "-";
  if (text.find_first_of(" \t\"") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c == '\t' ? ' ' : c;
  }
  return out + '"';
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::vector<std::string> StatusLines(const Status& s) {
  std::vector<std::string> lines;
  std::string head = "router " + field(s.version) +
                     (s.listening ? ", listening on " : ", not listening on ") + s.address +
                     " since " + utcText(s.since);
  if (!s.listening && !s.holder.empty()) head += ": held by " + s.holder;
  lines.push_back(std::move(head));
  // Columns as wide as their widest field, two blanks apart.
  std::vector<std::vector<std::string>> table;
  table.push_back(
      {"USER", std::string(platform::UserIdName()), "PID", "VERSION", "REGISTERED", "HANDED_OVER"});
  for (const auto& r : s.rows) {
    table.push_back({field(r.user), std::to_string(r.uid), std::to_string(r.pid), field(r.version),
                     utcText(r.since), std::to_string(r.handed)});
  }
  std::vector<std::size_t> widths(table.front().size(), 0);
  for (const auto& row : table) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : table) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    lines.push_back(std::move(line));
  }
  lines.push_back("totals: " + plural(s.registered, "connector", "connectors") + " registered, " +
                  std::to_string(s.unserved) + " answered 503 (no connector), " +
                  std::to_string(s.turnedAway) + " refused (too many waiting), " +
                  plural(s.otherAddress, "connector", "connectors") + " left for another address");
  return lines;
}

std::string StatusLine(const Status& s) {
  std::string line = plural(s.registered, "connector", "connectors") + " registered, ";
  if (s.listening) {
    line += "listening on " + s.address + " since " + utcText(s.since);
  } else if (!s.holder.empty()) {
    line += "cannot listen: " + s.address + " is held by " + s.holder;
  } else {
    line += "waiting for " + s.address + " to be free";
  }
  line += "; " + std::to_string(s.unserved) + " answered 503, " + std::to_string(s.turnedAway) +
          " refused";
  if (s.otherAddress > 0) {
    line += ", " + plural(s.otherAddress, "connector", "connectors") + " left for another address";
  }
  return line;
}

Waiting::Waiting(std::size_t perUser) : perUser_(perUser), counts_(std::make_shared<Counts>()) {}

std::shared_ptr<const void> Waiting::Take(const std::string& user, bool again) {
  if (perUser_ == 0 && !again) return nullptr;
  {
    std::lock_guard lock(counts_->mu);
    std::size_t& held = counts_->users[user];
    if (held >= perUser_ && !again) return nullptr;
    ++held;
  }
  // The handle owns nothing but the place; the counts live as long as any handle.
  return std::shared_ptr<const void>(counts_.get(), [counts = counts_, user](const void*) {
    std::lock_guard lock(counts->mu);
    if (auto at = counts->users.find(user); at != counts->users.end() && --at->second == 0) {
      counts->users.erase(at);
    }
  });
}

std::size_t Waiting::Held(const std::string& user) const {
  std::lock_guard lock(counts_->mu);
  const auto at = counts_->users.find(user);
  return at == counts_->users.end() ? 0 : at->second;
}

std::optional<Unserved::Line> Unserved::Add(const std::string& user, const std::string& remote,
                                            Clock::time_point now) {
  auto [at, added] = users_.try_emplace(user);
  Entry& e = at->second;
  e.remote = remote;
  ++e.count;
  std::optional<Line> line;
  if (added || e.until <= now) {
    line = Line{user, remote, e.count};
    e.count = 0;
    e.until = now + period_;
  }
  std::erase_if(users_,
                [&](const auto& u) { return u.second.count == 0 && u.second.until <= now; });
  return line;
}

std::vector<Unserved::Line> Unserved::Due(Clock::time_point now) {
  std::vector<Line> lines;
  for (auto it = users_.begin(); it != users_.end();) {
    Entry& e = it->second;
    if (e.until > now) {
      ++it;
    } else if (e.count == 0) {
      it = users_.erase(it);
    } else {
      lines.push_back({it->first, e.remote, e.count});
      e.count = 0;
      e.until = now + period_;
      ++it;
    }
  }
  return lines;
}

std::vector<Unserved::Line> Unserved::Rest() {
  std::vector<Line> lines;
  for (auto& [user, e] : users_) {
    if (e.count > 0) lines.push_back({user, e.remote, e.count});
  }
  users_.clear();
  return lines;
}

std::optional<Unserved::Clock::time_point> Unserved::Next() const {
  std::optional<Clock::time_point> next;
  for (const auto& [user, e] : users_) {
    if (e.count > 0 && (!next || e.until < *next)) next = e.until;
  }
  return next;
}

Result<std::unique_ptr<Router>> Router::Make(Options opts) {
  // Passed sockets are the router's from here on, whatever comes of it.
  const auto drop = [&] {
    if (opts.listener) platform::CloseSocket(*std::exchange(opts.listener, std::nullopt));
  };
  auto served = http::LocalAddress(opts.listen);
  if (!served) {
    drop();
    if (opts.endpointSocket) platform::CloseSocket(*opts.endpointSocket);
    return std::unexpected(served.error());
  }
  auto endpoint = opts.endpointSocket
                      ? platform::Endpoint::FromListener(
                            *std::exchange(opts.endpointSocket, std::nullopt), opts.endpoint)
                      : platform::Endpoint::Create(opts.endpoint);
  if (!endpoint) {
    drop();
    return std::unexpected(endpoint.error());
  }
  if (!opts.owner) opts.owner = platform::ConnectionOwner;
  if (!opts.holder) opts.holder = platform::HolderOf;
  auto router = std::unique_ptr<Router>(new Router(std::move(opts), std::move(*endpoint)));
  router->served_ = std::move(*served);
  return router;
}

Router::Router(Options opts, platform::Endpoint endpoint)
    : opts_(std::move(opts)),
      endpoint_(std::move(endpoint)),
      unserved_(opts_.unservedPeriod),
      waiting_(opts_.maxWaiting) {}

Router::~Router() {
  Close();
  if (opts_.listener) platform::CloseSocket(*opts_.listener);  // never served
}

std::uint16_t Router::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::size_t Router::Held() const {
  std::lock_guard lock(mu_);
  return awaiting_;
}

Result<> Router::Run() {
  {
    std::lock_guard lock(mu_);
    started_ = std::chrono::steady_clock::now();
    since_ = std::chrono::system_clock::now();
  }
  tellStatus();
  const auto closedWithin = [this](std::chrono::milliseconds pause) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, pause, [&] { return closed_; });
  };
  std::thread registrations, reporting;
  Result<> served;
  if (startThread(
          registrations, [this] { acceptRegistrations(); }, closedWithin) &&
      startThread(
          reporting, [this] { reportUnserved(); }, closedWithin)) {
    served = serveListen();
  }
  if (!served) Close();
  if (registrations.joinable()) registrations.join();
  if (reporting.joinable()) reporting.join();
  // Every registration ends with the router: the connectors hear of it and wait for the next.
  std::unique_lock lock(mu_);
  for (auto& [user, r] : table_) r->channel.Shutdown();
  for (auto& [raw, r] : pending_) r->channel.Shutdown();
  // Until the registrations' threads have ended too: they touch the router to their last line.
  changed_.wait(lock, [&] { return table_.empty() && pending_.empty() && registering_ == 0; });
  return served;
}

void Router::tellStatus() {
  if (!opts_.status) return;
  std::lock_guard telling(telling_);
  Status now;
  {
    std::lock_guard lock(mu_);
    countsChanged_ = false;
  }
  now = snapshot(false, 0);
  opts_.status(now.listening, StatusLine(now));
}

Status Router::snapshot(bool all, platform::UserId viewer) const {
  Status s;
  std::vector<std::shared_ptr<Registered>> shown;
  {
    std::lock_guard lock(mu_);
    s.version = opts_.version;
    s.address = served_;
    s.listening = server_ != nullptr;
    s.since = since_;
    s.holder = holder_;
    s.registered = table_.size();
    s.unserved = unservedTotal_;
    s.turnedAway = turnedAwayTotal_;
    s.otherAddress = otherAddress_.size();
    for (const auto& [user, r] : table_) {
      if (!all && user != viewer) continue;
      shown.push_back(r);
      s.rows.push_back({.uid = r->user,
                        .pid = r->process,
                        .version = r->version,
                        .since = r->since,
                        .handed = r->handed.load()});
    }
  }
  // Names from the system's user database, which may take a while: outside the lock.
  for (auto& row : s.rows) row.user = platform::UserName(row.uid);
  return s;
}

std::size_t Router::stopConnectors() {
  std::vector<std::shared_ptr<Registered>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [user, r] : table_) all.push_back(r);
  }
  std::size_t told = 0;
  for (const auto& r : all) {
    std::lock_guard sending(r->sending);
    if (r->channel.SendNotice(kStop)) ++told;
  }
  return told;
}

void Router::answer(Registered& entry, const std::string& asked) {
  platform::Channel& ch = entry.channel;
  if (asked == kStatus) {
    const auto admin = ch.PeerIsAdministrator();
    for (const auto& line : StatusLines(snapshot(admin && *admin, entry.user))) {
      if (!ch.WriteLine(line)) return;
    }
    (void)ch.WriteLine(kEnd);
  } else if (asked == kStopConnectors) {
    const auto admin = ch.PeerIsAdministrator();
    if (!admin || !*admin) {
      log::Warn("refused to stop every connector: not asked by an administrator",
                {{"user", std::to_string(entry.user)}, {"pid", std::int64_t{entry.process}}});
      (void)ch.WriteLine(std::string(kRefused) + std::string(kNotAdministrator));
      return;
    }
    const std::size_t told = stopConnectors();
    log::Info("every registered connector told to stop",
              {{"connectors", told}, {"pid", std::int64_t{entry.process}}});
    (void)ch.WriteLine(std::string(kStopped) + std::to_string(told));
  } else if (asked.starts_with(kOtherAddress)) {
    const std::string theirs = asked.substr(kOtherAddress.size());
    bool first;
    {
      std::lock_guard lock(mu_);
      first = otherAddress_.emplace(entry.user, entry.process).second;
      countsChanged_ = countsChanged_ || first;
    }
    if (first) {
      log::Warn("a connector serves another address and is not registered",
                {{"user", std::to_string(entry.user)},
                 {"pid", std::int64_t{entry.process}},
                 {"its_listen", log::Cut{theirs}},
                 {"listen", served_}});
      tellStatus();
    }
  }
}

void Router::Close() {
  std::vector<Unserved::Line> rest;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    endpoint_.Close();
    if (server_) server_->Close();
    // What is still counted is said now, before whatever the closing thread logs next.
    rest = unserved_.Rest();
    changed_.notify_all();
    unservedDue_.notify_all();
  }
  for (const auto& line : rest) logUnserved(line);
}

// A failed accept (out of descriptors or memory among the causes) pauses registrations, never
// ends them: the endpoint is tried again after 5 ms, doubling up to a second, and the failure told
// once a minute at most.
void Router::acceptRegistrations() {
  std::chrono::milliseconds pause{0};
  http::ReportThrottle failed, noThread;
  for (;;) {
    auto channel = endpoint_.Accept();
    if (!channel) {
      pause = http::acceptBackoff(pause);
      std::unique_lock lock(mu_);
      if (closed_) return;
      if (failed.pass()) {
        log::Warn("router endpoint failed; trying again",
                  {{"endpoint", opts_.endpoint}, {"err", channel.error()}});
      }
      if (changed_.wait_for(lock, pause, [&] { return closed_; })) return;
      continue;
    }
    pause = std::chrono::milliseconds{0};
    try {
      {
        std::lock_guard lock(mu_);
        ++registering_;
      }
      std::thread(&Router::registration, this, std::move(*channel)).detach();
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(mu_);
        --registering_;
      }
      // That connector alone is lost, its channel closed: it asks again.
      if (noThread.pass()) {
        log::Warn("connector refused: no thread for its registration", {{"err", e.what()}});
      }
    }
  }
}

// One connector's registration, from greeting to hang-up, on a thread of its own.
void Router::registration(platform::Channel channel) {
  // The last thing this thread does with the router: Run, and so the router's end, waits for it.
  struct Ended {
    Router& r;
    ~Ended() {
      std::lock_guard lock(r.mu_);
      --r.registering_;
      r.changed_.notify_all();  // under the lock: the router outlives this notification
    }
  } ended{*this};
  auto entry = identify(std::move(channel));
  if (!entry || !holdPending(entry)) return;
  const auto replacing = greet(*entry);
  // Registered only while the router holds the address: until then, connectors keep their own
  // listeners, and the one that holds it gives it over.
  if (!replacing || !holdsAddress(*entry) || !enter(entry, *replacing)) return forget(entry);
  tellStatus();
  log::Info("connector registered", {{"user", std::to_string(entry->user)},
                                     {"pid", std::int64_t{entry->process}},
                                     {"version", entry->version}});
  follow(*entry);
  forget(entry);
  log::Info("connector gone", {{"user", std::to_string(entry->user)}});
}

// The connector at the other end of channel, as the system names it; null (and a line in the
// log) when it does not.
std::shared_ptr<Router::Registered> Router::identify(platform::Channel channel) {
  auto user = channel.PeerUser();
  auto process = channel.PeerProcess();
  if (!user || !process) {
    log::Warn("connector refused: its user is unknown",
              {{"err", user ? process.error() : user.error()}});
    return nullptr;
  }
  auto entry = std::make_shared<Registered>();
  entry->channel = std::move(channel);
  entry->user = *user;
  entry->process = *process;
  return entry;
}

// Counts entry among the channels not registered yet; false when the router has closed, or when
// too many of its user's are waiting already (each holds a thread: a few at most).
bool Router::holdPending(const std::shared_ptr<Registered>& entry) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  const auto waiting =
      std::ranges::count_if(pending_, [&](const auto& p) { return p.second->user == entry->user; });
  if (waiting >= kMaxUnregistered) return false;
  pending_[entry.get()] = entry;
  return true;
}

// Ends entry's registration, or its wait to register.
void Router::forget(const std::shared_ptr<Registered>& entry) {
  bool was = false;
  {
    std::lock_guard lock(mu_);
    pending_.erase(entry.get());
    auto found = table_.find(entry->user);
    was = found != table_.end() && found->second == entry;
    if (was) table_.erase(found);
    changed_.notify_all();
  }
  if (was) tellStatus();
}

// Greets the connector and reads what it asks: to register (its version noted), the process whose
// registration it takes over then given (0: none); nothing when it asked another question (which
// is answered) or went.
std::optional<std::uint32_t> Router::greet(Registered& entry) {
  platform::Channel& ch = entry.channel;
  if (!ch.WriteLine(WriteGreeting(served_, opts_.version))) return std::nullopt;
  auto asked = ch.ReadLine();
  if (!asked) return std::nullopt;  // gone
  std::uint32_t replacing = 0;
  if (*asked == kRegister) {
    entry.version.clear();  // a connector of the first protocol
  } else if (asked->starts_with(std::string(kRegister) + " ")) {
    entry.version = asked->substr(kRegister.size() + 1);
    if (const auto at = entry.version.find(kReplacing); at != std::string::npos) {
      const std::string pid = entry.version.substr(at + kReplacing.size());
      entry.version.resize(at);
      std::from_chars(pid.data(), pid.data() + pid.size(), replacing);
    }
  } else {
    answer(entry, *asked);
    return std::nullopt;
  }
  return replacing;
}

// Whether the router holds the address, once it has tried to bind it, or has taken it from entry
// (the connector that held it); false once closed.
bool Router::holdsAddress(Registered& entry) {
  bool holds, closed;
  {
    std::unique_lock lock(mu_);
    holds = listening(lock);
    closed = closed_;
  }
  return !closed && (holds || takeAddressFrom(entry));
}

// Enters entry in the table and tells the connector it is registered: true once told. Refused
// while another connector of its user is there, unless that is the one it replaces (replacing),
// which is told so and sent nothing more.
bool Router::enter(const std::shared_ptr<Registered>& entry, std::uint32_t replacing) {
  bool taken = false;
  std::shared_ptr<Registered> replaced;  // the registration this one took over
  // Held from before the entry is in the table: no connection goes to the connector before it has
  // read that it is registered.
  std::unique_lock sending(entry->sending);
  {
    std::lock_guard lock(mu_);
    pending_.erase(entry.get());
    if (closed_) return false;
    entry->since = std::chrono::system_clock::now();
    otherAddress_.erase({entry->user, entry->process});
    auto [at, inserted] = table_.try_emplace(entry->user, entry);
    // Only the program that the registered connector started to replace it takes its place.
    if (!inserted && replacing != 0 && at->second->process == replacing) {
      replaced = std::exchange(at->second, entry);
      inserted = true;
    }
    taken = !inserted;
    if (taken) pending_[entry.get()] = entry;
    changed_.notify_all();  // connections may be waiting for it
  }
  if (taken) {
    sending.unlock();
    log::Warn("connector refused: one already runs for this user",
              {{"user", std::to_string(entry->user)}, {"pid", std::int64_t{entry->process}}});
    (void)entry->channel.WriteLine(std::string(kRefused) + std::string(kAlreadyRuns));
    return false;
  }
  const bool told = entry->channel.WriteLine(kRegistered).has_value();
  sending.unlock();
  if (replaced) retire(*replaced, *entry);
  return told;
}

// Tells the connector that entry replaced that it is: after the last connection it was sent, it
// serves those, then ends.
void Router::retire(Registered& replaced, const Registered& entry) {
  std::lock_guard old(replaced.sending);
  replaced.replaced = true;
  (void)replaced.channel.SendNotice(kReplaced);
  log::Info("connector replaced by its new program", {{"user", std::to_string(entry.user)},
                                                      {"pid", std::int64_t{replaced.process}},
                                                      {"new_pid", std::int64_t{entry.process}}});
}

// Waits for the registered connector to go (or the router to close), noting the version that it
// says anew when it has restarted into a newer program.
void Router::follow(Registered& entry) {
  while (auto line = entry.channel.ReadLine()) {
    if (!line->starts_with(kVersionLine)) continue;
    const std::string version = line->substr(kVersionLine.size());
    {
      std::lock_guard lock(mu_);
      entry.version = version;
    }
    log::Info("connector restarted into another version", {{"user", std::to_string(entry.user)},
                                                           {"pid", std::int64_t{entry.process}},
                                                           {"version", log::Cut{version}}});
  }
}

bool Router::listening(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return closed_ || server_ || bindTries_ > 0; });
  return server_ != nullptr;
}

bool Router::bindNow() {
  std::unique_lock lock(mu_);
  const auto tries = bindTries_;
  bindWanted_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return closed_ || server_ || bindTries_ != tries; });
  return server_ != nullptr;
}

bool Router::takeAddressFrom(Registered& entry) {
  platform::Channel& ch = entry.channel;
  // Asked of the holder alone where the system names it; where it names nobody (Wine's tables),
  // of every connector, since one that does not hold the address has nothing to let go of.
  const auto holder = opts_.holder(served_);
  const bool theirs = !holder || (holder->process ? *holder->process == entry.process
                                                  : !holder->user || *holder->user == entry.user);
  if (!theirs) {
    (void)ch.WriteLine(std::string(kRefused) + std::string(kNotListening));
    return false;
  }
  if (!ch.WriteLine(kRelease)) return false;
  auto released = ch.ReadLine();
  if (!released || *released != kReleased) return false;
  if (bindNow()) {
    log::Info("address taken over from the connector that held it",
              {{"listen", served_},
               {"user", std::to_string(entry.user)},
               {"pid", std::int64_t{entry.process}}});
    return true;
  }
  (void)ch.WriteLine(std::string(kRefused) + std::string(kNotListening));
  return false;
}

// Says who holds the address that the router cannot bind: in the log as an ERROR, and in the
// status.
void Router::tellHolder(const Error& why) {
  const auto holder = opts_.holder(served_);
  const std::string who = holder ? platform::HolderText(*holder) : "unknown";
  {
    std::lock_guard lock(mu_);
    holder_ = who;
  }
  const std::string user =
      holder && holder->user ? std::to_string(*holder->user) : std::string("unknown");
  const std::string pid =
      holder && holder->process ? std::to_string(*holder->process) : std::string("unknown");
  log::Error(
      "router cannot listen: its address is held; no connector is registered until it is "
      "free",
      {{"listen", served_},
       {"holder", who},
       {"holder_user", user},
       {"holder_pid", pid},
       {"err", why}});
  tellStatus();
}

http::Admission Router::handOver(http::NativeSocket socket, const std::string& remote, bool heard) {
  const auto owner = opts_.owner(static_cast<platform::SocketHandle>(socket));
  return AdmitOwner(
      owner, heard,
      [&](platform::UserId user) { return sendToConnector(socket, user, remote, heard); },
      [&] {  // known once the client has spoken
        return waitOrTurnAway(socket, OwnerText(owner), remote, http::Admission::Later());
      },
      [&](const std::string& user) { return answerUnserved(socket, user, remote, heard); });
}

std::optional<http::Admission> Router::sendToConnector(http::NativeSocket socket,
                                                       platform::UserId owner,
                                                       const std::string& remote, bool heard) {
  std::shared_ptr<Registered> to;
  {
    std::unique_lock lock(mu_);
    if (auto found = table_.find(owner); found != table_.end()) {
      to = found->second;
    } else if (std::chrono::steady_clock::now() < started_ + opts_.hold) {
      if (!heard) {  // it waits on its own thread, not this one, holding one of its user's places
        lock.unlock();
        return waitOrTurnAway(socket, std::to_string(owner), remote, http::Admission::Later());
      }
      to = awaitRegistration(lock, owner);
    }
  }
  while (to) {
    std::unique_lock sending(to->sending);
    if (to->replaced) {  // its successor's now
      sending.unlock();
      std::lock_guard lock(mu_);
      const auto found = table_.find(to->user);
      to = found == table_.end() || found->second == to ? nullptr : found->second;
      continue;
    }
    if (auto sent = to->channel.SendSocket(static_cast<platform::SocketHandle>(socket))) {
      ++to->handed;
      return http::Admission::Taken();
    }
    break;
  }
  return std::nullopt;
}

http::Admission Router::answerUnserved(http::NativeSocket socket, const std::string& user,
                                       const std::string& remote, bool heard) {
  // One that has been heard keeps the place that it has held since it was accepted.
  auto admission = waitOrTurnAway(socket, user, remote, http::Admission::Serve(), heard);
  if (admission.kind == http::Admission::Kind::kTaken) return admission;
  // A softphone that retries, or a flood, fills no log: one line per user and period at most.
  std::optional<Unserved::Line> now;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    ++unservedTotal_;
    if (!std::exchange(countsChanged_, true)) unservedDue_.notify_all();
    if (!closed) {
      const auto due = unserved_.Next();
      now = unserved_.Add(user, remote, Unserved::Clock::now());
      if (unserved_.Next() != due) unservedDue_.notify_all();
    }
  }
  if (closed) {  // nobody is left to count it: a line of its own, within the rate of refusals
    const log::RequestLines rate(log::Budget::kRefused);
    logUnserved({user, remote, 1});
  } else if (now) {
    logUnserved(*now);
  }
  return admission;  // answered 503 below
}

http::Admission Router::waitOrTurnAway(http::NativeSocket socket, const std::string& user,
                                       const std::string& remote, http::Admission admission,
                                       bool again) {
  admission.hold = waiting_.Take(user, again);
  if (admission.hold) return admission;
  // No thread and no descriptor kept for it: the reply is written here and the socket closed.
  platform::SayAndEnd(static_cast<platform::SocketHandle>(socket), crowdedReply());
  std::optional<Unserved::Line> line;
  {
    std::lock_guard lock(mu_);
    ++turnedAwayTotal_;
    if (!std::exchange(countsChanged_, true)) unservedDue_.notify_all();
    line = crowded_.Add(user, remote, Unserved::Clock::now());
  }
  if (line) logCrowded(*line);
  return http::Admission::Taken();
}

// Waits, under lock, until user's connector registers, until opts_.hold after the start at most;
// null when none did.
std::shared_ptr<Router::Registered> Router::awaitRegistration(std::unique_lock<std::mutex>& lock,
                                                              platform::UserId user) {
  ++awaiting_;
  changed_.wait_until(lock, started_ + opts_.hold,
                      [&] { return closed_ || table_.contains(user); });
  --awaiting_;
  const auto found = table_.find(user);
  return found == table_.end() ? nullptr : found->second;
}

// Logs the counts of unserved connections as their periods end, and what is left at the close.
// Sleeps while nothing is counted.
void Router::reportUnserved() {
  // The service's status line follows the counts, once a second at most.
  constexpr std::chrono::seconds kStatusPeriod{1};
  Unserved::Clock::time_point toldAt{};
  std::unique_lock lock(mu_);
  for (;;) {
    const bool closing = closed_;
    const auto lines = closing ? unserved_.Rest() : unserved_.Due(Unserved::Clock::now());
    const auto crowded = closing ? crowded_.Rest() : std::vector<Unserved::Line>{};
    if (!lines.empty() || !crowded.empty()) {
      lock.unlock();
      for (const auto& line : lines) logUnserved(line);
      for (const auto& line : crowded) logCrowded(line);
      lock.lock();
    }
    if (closing) return;
    const bool behind = opts_.status && countsChanged_;
    if (behind && Unserved::Clock::now() >= toldAt + kStatusPeriod) {
      lock.unlock();
      tellStatus();
      lock.lock();
      toldAt = Unserved::Clock::now();
      continue;
    }
    auto until = unserved_.Next();
    if (behind && (!until || toldAt + kStatusPeriod < *until)) until = toldAt + kStatusPeriod;
    const auto next = unserved_.Next();
    const auto changed = [&] {
      return closed_ || unserved_.Next() != next || (opts_.status && countsChanged_ && !behind);
    };
    if (until) {
      unservedDue_.wait_until(lock, *until, changed);
    } else {
      unservedDue_.wait(lock, changed);
    }
  }
}

// Binds the listen address as soon as nothing else holds it, or takes the listener passed, and
// serves it until closed.
Result<> Router::serveListen() {
  HolderNews news;
  for (;;) {
    std::optional<platform::SocketHandle> passed;
    {
      std::lock_guard lock(mu_);
      passed = std::exchange(opts_.listener, std::nullopt);
    }
    auto bound = install(bind(passed), passed.has_value(), news);
    if (!bound) return std::unexpected(bound.error());
    if (*bound == Bound::kClosed) return {};
    if (*bound == Bound::kAgain) continue;
    auto ended = serveBound(passed.has_value(), news);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return {};
  }
}

// A server on the listen address, or on the listener passed.
Result<std::unique_ptr<http::Server>> Router::bind(std::optional<platform::SocketHandle> passed) {
  const auto handler = [](const http::Request&, http::Response& w) {
    unavailable(w, kNoConnector);
  };
  // Room for every user's waiting connections, and for those whose owner is not known yet.
  const http::Limits limits{.max_connections = opts_.maxWaiting * (kUsersAtTheCap + 1)};
  const auto filter = [this](http::NativeSocket s, const std::string& remote, bool heard) {
    return handOver(s, remote, heard);
  };
  return passed ? http::Server::FromListener(*passed, handler, limits, filter)
                : http::Server::Listen(opts_.listen, handler, limits, filter);
}

// Makes server the router's, or, when the address could not be bound, says who holds it (at once
// and every holderPeriod) and waits a second, or until a connector has let go of the address. An
// error when a passed listener cannot be served.
Result<Router::Bound> Router::install(Result<std::unique_ptr<http::Server>> server, bool passed,
                                      HolderNews& news) {
  std::unique_lock lock(mu_);
  if (closed_) return Bound::kClosed;
  if (!server && passed) return std::unexpected(server.error());
  if (!server) {
    ++bindTries_;
    bindWanted_ = false;
    changed_.notify_all();  // registrations waiting for the outcome
    const auto now = std::chrono::steady_clock::now();
    if (!news.told || now - news.at >= opts_.holderPeriod) {
      news.told = true;
      news.at = now;
      lock.unlock();
      tellHolder(server.error());
      lock.lock();
      if (closed_) return Bound::kClosed;
    }
    changed_.wait_for(lock, std::chrono::seconds(1), [&] { return closed_ || bindWanted_; });
    return Bound::kAgain;
  }
  server_ = std::move(*server);
  port_ = server_->Port();
  since_ = std::chrono::system_clock::now();
  holder_.clear();
  bindWanted_ = false;
  changed_.notify_all();
  return Bound::kListening;
}

// Serves the address bound until the server stops: true when the router closed, false when it is
// to bind again (after a pause), an error when it cannot (a passed listener's address, which the
// service manager holds).
Result<bool> Router::serveBound(bool passed, HolderNews& news) {
  log::Info("router listening", {{"listen", opts_.listen}});
  tellStatus();
  auto served = server_->Serve([](std::string_view message) {
    if (message.ends_with('\n')) message.remove_suffix(1);
    log::Info(message);
  });
  std::unique_ptr<http::Server> stopped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return true;
    stopped = std::move(server_);
    port_ = 0;
    since_ = std::chrono::system_clock::now();
    news.told = false;
  }
  // Ended without the lock: its connections' threads may be waiting for it in handOver.
  stopped.reset();
  tellStatus();
  const Error why = served ? Error("closed") : served.error();
  if (passed) return std::unexpected(why);
  log::Warn("router stopped listening; trying again", {{"listen", opts_.listen}, {"err", why}});
  // An address that fails at once again is not tried in a spin.
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, std::chrono::seconds(1), [&] { return closed_; });
  return false;
}

}  // namespace rw::router
