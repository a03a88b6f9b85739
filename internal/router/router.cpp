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
  auto served = http::LocalAddress(opts.listen);
  if (!served) return std::unexpected(served.error());
  auto endpoint = platform::Endpoint::Create(opts.endpoint);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (!opts.owner) opts.owner = platform::ConnectionOwner;
  auto router = std::unique_ptr<Router>(new Router(std::move(opts), std::move(*endpoint)));
  router->served_ = std::move(*served);
  return router;
}

Router::Router(Options opts, platform::Endpoint endpoint)
    : opts_(std::move(opts)), endpoint_(std::move(endpoint)), unserved_(opts_.unservedPeriod) {}

Router::~Router() {
  Close();
}

std::uint16_t Router::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

void Router::Run() {
  std::thread registrations(&Router::acceptRegistrations, this);
  std::thread reporting(&Router::reportUnserved, this);
  serveListen();
  registrations.join();
  reporting.join();
  // Every registration ends with the router: the connectors hear of it and wait for the next.
  std::unique_lock lock(mu_);
  for (auto& [user, r] : table_) r->channel.Shutdown();
  for (auto& [raw, r] : pending_) r->channel.Shutdown();
  changed_.wait(lock, [&] { return table_.empty() && pending_.empty(); });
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
    std::lock_guard lock(mu_);
    pending_.erase(entry.get());
    auto found = table_.find(entry->user);
    if (found != table_.end() && found->second == entry) table_.erase(found);
    changed_.notify_all();
  };
  platform::Channel& ch = entry->channel;
  if (!ch.WriteLine(std::string(kGreeting) + served_)) return forget();
  auto asked = ch.ReadLine();
  if (!asked || *asked != kRegister) return forget();  // another address, or gone

  bool taken = false;
  {
    std::lock_guard lock(mu_);
    pending_.erase(entry.get());
    if (closed_) return;
    auto [at, inserted] = table_.try_emplace(entry->user, entry);
    taken = !inserted;
    if (taken) pending_[entry.get()] = entry;
  }
  if (taken) {
    log::Warn("connector refused: one already runs for this user",
              {{"user", std::to_string(entry->user)}, {"pid", std::int64_t{entry->process}}});
    (void)ch.WriteLine(std::string(kRefused) + std::string(kAlreadyRuns));
    return forget();
  }
  {
    std::lock_guard sending(entry->sending);
    if (!ch.WriteLine(kRegistered)) return forget();
  }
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
    std::lock_guard lock(mu_);
    if (auto found = table_.find(*owner); found != table_.end()) to = found->second;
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

// Binds the listen address as soon as nothing else holds it, and serves it until closed.
void Router::serveListen() {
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
    auto server = http::Server::Listen(opts_.listen, handler, {}, filter);
    {
      std::unique_lock lock(mu_);
      if (closed_) return;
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
    auto served = server_->Serve([](std::string_view message) {
      if (message.ends_with('\n')) message.remove_suffix(1);
      log::Info(message);
    });
    std::lock_guard lock(mu_);
    if (closed_) return;
    log::Warn("router stopped listening; trying again",
              {{"listen", opts_.listen}, {"err", served ? Error("closed") : served.error()}});
    server_.reset();
    port_ = 0;
    told = false;
  }
}

}  // namespace rw::router
