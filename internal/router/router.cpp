#include "router/router.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "router/protocol.h"

namespace rw::router {
namespace {

constexpr long kMaxUnregistered = 4;
// Connections of one user that may wait for its connector at once; more are answered 503.
constexpr std::size_t kMaxHeld = 32;

std::string userText(const Result<platform::UserId>& user) {
  return user ? std::to_string(*user) : std::string("unknown");
}

void logUnserved(const Unserved::Line& line) {
  log::Warn("no connector for this user",
            {{"user", line.user}, {"remote", line.remote}, {"count", line.count}});
}

}  // namespace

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
  auto router = std::unique_ptr<Router>(new Router(std::move(opts), std::move(*endpoint)));
  router->served_ = std::move(*served);
  return router;
}

Router::Router(Options opts, platform::Endpoint endpoint)
    : opts_(std::move(opts)), endpoint_(std::move(endpoint)), unserved_(opts_.unservedPeriod) {}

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
  std::size_t n = 0;
  for (const auto& [user, count] : held_) n += count;
  return n;
}

Result<> Router::Run() {
  {
    std::lock_guard lock(mu_);
    started_ = std::chrono::steady_clock::now();
  }
  tellStatus();
  std::thread registrations(&Router::acceptRegistrations, this);
  std::thread reporting(&Router::reportUnserved, this);
  auto served = serveListen();
  if (!served) Close();
  registrations.join();
  reporting.join();
  // Every registration ends with the router: the connectors hear of it and wait for the next.
  std::unique_lock lock(mu_);
  for (auto& [user, r] : table_) r->channel.Shutdown();
  for (auto& [raw, r] : pending_) r->channel.Shutdown();
  changed_.wait(lock, [&] { return table_.empty() && pending_.empty(); });
  return served;
}

// The count first, so that it shows in the narrow column that systemctl status gives the line.
void Router::tellStatus() {
  if (!opts_.status) return;
  std::lock_guard telling(telling_);
  std::size_t registered;
  bool listening;
  {
    std::lock_guard lock(mu_);
    registered = table_.size();
    listening = server_ != nullptr;
  }
  opts_.status(listening, std::to_string(registered) +
                              (registered == 1 ? " connector" : " connectors") + " registered, " +
                              (listening ? "listening on " : "waiting for ") + served_ +
                              (listening ? "" : " to be free"));
}

void Router::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  endpoint_.Close();
  if (server_) server_->Close();
  changed_.notify_all();
  unservedDue_.notify_all();
}

void Router::acceptRegistrations() {
  for (;;) {
    auto channel = endpoint_.Accept();
    if (!channel) {
      std::lock_guard lock(mu_);
      if (closed_) return;
      log::Warn("router endpoint failed", {{"endpoint", opts_.endpoint}, {"err", channel.error()}});
      return;
    }
    std::thread(&Router::registration, this, std::move(*channel)).detach();
  }
}

// One connector's registration, from greeting to hang-up, on a thread of its own.
void Router::registration(platform::Channel channel) {
  auto user = channel.PeerUser();
  auto process = channel.PeerProcess();
  if (!user || !process) {
    log::Warn("connector refused: its user is unknown",
              {{"err", user ? process.error() : user.error()}});
    return;
  }
  auto entry = std::make_shared<Registered>();
  entry->channel = std::move(channel);
  entry->user = *user;
  entry->process = *process;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // A user's channels that have not registered yet hold a thread each: a few at most.
    const auto waiting = std::ranges::count_if(
        pending_, [&](const auto& p) { return p.second->user == entry->user; });
    if (waiting >= kMaxUnregistered) return;
    pending_[entry.get()] = entry;
  }
  const auto forget = [&] {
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
  };
  platform::Channel& ch = entry->channel;
  if (!ch.WriteLine(std::string(kGreeting) + served_)) return forget();
  auto asked = ch.ReadLine();
  if (!asked || *asked != kRegister) return forget();  // another address, or gone

  bool taken = false;
  // Held from before the entry is in the table: no connection goes to the connector before it has
  // read that it is registered.
  std::unique_lock sending(entry->sending);
  {
    std::lock_guard lock(mu_);
    pending_.erase(entry.get());
    if (closed_) return;
    auto [at, inserted] = table_.try_emplace(entry->user, entry);
    taken = !inserted;
    if (taken) pending_[entry.get()] = entry;
    changed_.notify_all();  // connections may be waiting for it
  }
  if (taken) {
    sending.unlock();
    log::Warn("connector refused: one already runs for this user",
              {{"user", std::to_string(entry->user)}, {"pid", std::int64_t{entry->process}}});
    (void)ch.WriteLine(std::string(kRefused) + std::string(kAlreadyRuns));
    return forget();
  }
  const bool told = ch.WriteLine(kRegistered).has_value();
  sending.unlock();
  if (!told) return forget();
  tellStatus();
  log::Info("connector registered",
            {{"user", std::to_string(entry->user)}, {"pid", std::int64_t{entry->process}}});
  // The connector says nothing more: the read ends when it goes (or the router closes).
  while (ch.ReadLine()) {
  }
  forget();
  log::Info("connector gone", {{"user", std::to_string(entry->user)}});
}

http::Admission Router::handOver(http::NativeSocket socket, const std::string& remote, bool heard) {
  const auto owner = opts_.owner(static_cast<platform::SocketHandle>(socket));
  if (!owner && !heard) return http::Admission::Later();  // known once the client has spoken
  std::shared_ptr<Registered> to;
  if (owner) {
    std::unique_lock lock(mu_);
    if (auto found = table_.find(*owner); found != table_.end()) {
      to = found->second;
    } else if (std::chrono::steady_clock::now() < started_ + opts_.hold) {
      if (!heard) return http::Admission::Later();  // it waits on its own thread, not this one
      to = awaitRegistration(lock, *owner);
    }
  }
  if (to) {
    std::lock_guard sending(to->sending);
    if (auto sent = to->channel.SendSocket(static_cast<platform::SocketHandle>(socket))) {
      return http::Admission::Taken();
    }
  }
  // A softphone that retries, or a flood, fills no log: one line per user and period at most.
  const std::string user = userText(owner);
  std::optional<Unserved::Line> now;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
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
  return http::Admission::Serve();  // answered 503 below
}

// Waits, under lock, until user's connector registers, opts_.hold at most; null when none did.
std::shared_ptr<Router::Registered> Router::awaitRegistration(std::unique_lock<std::mutex>& lock,
                                                              platform::UserId user) {
  if (held_[user] >= kMaxHeld) return nullptr;
  ++held_[user];
  changed_.wait_for(lock, opts_.hold, [&] { return closed_ || table_.contains(user); });
  if (--held_[user] == 0) held_.erase(user);
  const auto found = table_.find(user);
  return found == table_.end() ? nullptr : found->second;
}

// Logs the counts of unserved connections as their periods end, and what is left at the close.
// Sleeps while nothing is counted.
void Router::reportUnserved() {
  std::unique_lock lock(mu_);
  for (;;) {
    const bool closing = closed_;
    const auto lines = closing ? unserved_.Rest() : unserved_.Due(Unserved::Clock::now());
    if (!lines.empty()) {
      lock.unlock();
      for (const auto& line : lines) logUnserved(line);
      lock.lock();
    }
    if (closing) return;
    const auto next = unserved_.Next();
    const auto changed = [&] { return closed_ || unserved_.Next() != next; };
    if (next) {
      unservedDue_.wait_until(lock, *next, changed);
    } else {
      unservedDue_.wait(lock, changed);
    }
  }
}

// Binds the listen address as soon as nothing else holds it, or takes the listener passed, and
// serves it until closed.
Result<> Router::serveListen() {
  const auto handler = [](const http::Request&, http::Response& w) {
    w.Set("Connection", "close");
    // A page or browser plugin may read why, and when to ask again.
    w.Set("Access-Control-Allow-Origin", "*");
    w.Set("Retry-After", "1");
    http::Error(w, 503, kNoConnector);
  };
  const auto filter = [this](http::NativeSocket s, const std::string& remote, bool heard) {
    return handOver(s, remote, heard);
  };
  bool told = false;
  for (;;) {
    std::optional<platform::SocketHandle> passed;
    {
      std::lock_guard lock(mu_);
      passed = std::exchange(opts_.listener, std::nullopt);
    }
    auto server = passed ? http::Server::FromListener(*passed, handler, {}, filter)
                         : http::Server::Listen(opts_.listen, handler, {}, filter);
    {
      std::unique_lock lock(mu_);
      if (closed_) return {};
      if (!server && passed) return std::unexpected(server.error());
      if (!server) {
        if (!told) {
          log::Warn("router cannot listen yet; trying again every second",
                    {{"listen", opts_.listen}, {"err", server.error()}});
          told = true;
        }
        changed_.wait_for(lock, std::chrono::seconds(1), [&] { return closed_; });
        continue;
      }
      server_ = std::move(*server);
      port_ = server_->Port();
    }
    log::Info("router listening", {{"listen", opts_.listen}});
    tellStatus();
    auto served = server_->Serve([](std::string_view message) {
      if (message.ends_with('\n')) message.remove_suffix(1);
      log::Info(message);
    });
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      server_.reset();
      port_ = 0;
    }
    tellStatus();
    const Error why = served ? Error("closed") : served.error();
    // The service manager holds a passed listener's address: nothing can bind it again.
    if (passed) return std::unexpected(why);
    log::Warn("router stopped listening; trying again", {{"listen", opts_.listen}, {"err", why}});
    told = false;
  }
}

}  // namespace rw::router
