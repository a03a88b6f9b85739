#include "router/registration.h"

#include <memory>
#include <thread>
#include <utility>

#include "log/log.h"
#include "platform/process.h"
#include "platform/router_watch.h"
#include "router/protocol.h"

namespace rw::router {
namespace {

using Outcome = Attempt::Outcome;
using std::chrono::milliseconds;

// How long a connector looks for the end of the process that made a lost router's endpoint: a
// router that ends closes its sockets a moment before the system counts it as ended.
constexpr milliseconds kKeeperEndLimit{50};

// The platform's, for every seam that is not set.
Registration::Options withPlatform(Registration::Options o) {
  if (!o.tryRegister) {
    o.tryRegister = [endpoint = o.endpoint, address = o.address, version = o.version](
                        const std::function<void()>& release, std::uint32_t replacing) {
      return Register(endpoint, address, kRegistrationTimeout, release, version, replacing);
    };
  }
  if (!o.now) o.now = [] { return Registration::Clock::now(); };
  if (!o.sleepUntil) {
    o.sleepUntil = [](Registration::Clock::time_point t) { std::this_thread::sleep_until(t); };
  }
  if (!o.watch) {
    o.watch = [endpoint = o.endpoint]() -> Result<Registration::Watch> {
      auto started = platform::RouterWatch::Start(endpoint);
      if (!started) return std::unexpected(started.error());
      // Shared, as a std::function is copied; its one user is the registration's thread.
      auto watch = std::make_shared<platform::RouterWatch>(std::move(*started));
      return [watch](Registration::Clock::time_point deadline) { return watch->Wait(deadline); };
    };
  }
  if (!o.processEnded) o.processEnded = platform::ProcessEnded;
  if (!o.program) o.program = platform::ThisProgram;
  if (!o.receive) o.receive = [](platform::Channel& ch) { return ch.Receive(); };
  if (!o.peerProcess) {
    o.peerProcess = [](const platform::Channel& ch) { return ch.PeerProcess().value_or(0); };
  }
  if (!o.owner) o.owner = platform::ConnectionOwner;
  if (!o.ownUser) o.ownUser = platform::OwnUser();
  return o;
}

}  // namespace

Registration::Registration(Options opts)
    : opts_(withPlatform(std::move(opts))), restartedFor_(opts_.restartedFor) {}

http::AcceptFilter Registration::Filter() const {
  return [owner = opts_.owner, self = *opts_.ownUser](http::NativeSocket socket,
                                                      const std::string& remote, bool heard) {
    return AdmitOwner(
        owner(static_cast<platform::SocketHandle>(socket)), heard,
        [self](platform::UserId user) -> std::optional<http::Admission> {
          if (user == self) return http::Admission::Serve();
          return std::nullopt;
        },
        [] { return http::Admission::Later(); },  // known once the client has spoken
        [&remote](const std::string& user) {
          const log::RequestLines rate(log::Budget::kRefused);  // a flood of them fills no disk
          log::Warn("connection of another user refused", {{"remote", remote}, {"user", user}});
          return http::Admission::Refuse(403, "forbidden: this connector serves another user");
        });
  };
}

std::optional<Registration::Ended> Registration::Start(
    const std::function<std::optional<Attempt>()>& passed) {
  since_ = opts_.now();
  // Before the first try, and so before listening: the watch belongs to what an idle connector
  // holds from the start.
  watch_ = startWatch();
  Attempt first;
  if (auto taken = passed ? passed() : std::nullopt) {
    first = std::move(*taken);
    restartedFor_ = first.routerVersion;  // the program before this one restarted for it
  } else {
    first = opts_.tryRegister({}, opts_.replacing);
  }
  // A router that is there but does not take this connector at once holds the address (or soon
  // will): it is asked again, on the schedule of a lost router, until it takes it or goes.
  while (RouterBusy(first)) {
    tellNotRegistered(first);
    awaitRetry();
    first = opts_.tryRegister({}, opts_.replacing);
  }
  tellNotRegistered(first);  // the series is over
  tellOtherAddress(first);
  if (AlreadyRuns(first)) return Ended{Ended::Why::kAnotherRuns, first.detail};
  if (first.outcome == Outcome::kUntrusted) {
    log::Warn("router endpoint not trusted", {{"endpoint", opts_.endpoint}, {"err", first.detail}});
    untrusted_ = first.detail;
  }
  routerVersion_ = first.routerVersion;
  registered_ = first.outcome == Outcome::kRegistered;
  if (registered_) channel_ = std::move(first.channel);
  return std::nullopt;
}

Registration::Ended Registration::Keep(Host& host) {
  since_ = opts_.now();
  for (;;) {
    if (auto ended = step(host)) return std::move(*ended);
  }
}

// One round: the registration served until it is lost, or the wait for the next try; then the
// try.
std::optional<Registration::Ended> Registration::step(Host& host) {
  if (!registered_) {
    awaitNextTry();
    return tryAgain(host, false);
  }
  if (auto ended = serveRegistered(host)) return ended;
  // After a loss, asked again at once: where the service manager holds the endpoint, the
  // connection waits there for the router that restarts.
  return tryAgain(host, true);
}

std::optional<Registration::Ended> Registration::serveRegistered(Host& host) {
  keeper_ = opts_.peerProcess(channel_);
  watch_.reset();
  log::Info("registered with router", {{"endpoint", opts_.endpoint},
                                       {"listen", opts_.address},
                                       {"router_version", routerVersion_}});
  restartIfDue(host);
  for (;;) {
    auto got = opts_.receive(channel_);
    if (!got) {
      log::Warn("router lost", {{"endpoint", opts_.endpoint}, {"err", got.error()}});
      break;
    }
    if (got->socket) {
      host.Adopt(*got->socket);
    } else if (got->notice == kStop) {
      // As the program is being removed: the connector ends as on the system's stop request.
      log::Info(
          "stopping: the machine's router asks every connector to stop (the program is being "
          "removed)",
          {{"endpoint", opts_.endpoint}});
      return Ended{Ended::Why::kStopAsked, {}};
    } else if (got->notice == kReplaced) {
      // It serves what it was sent, then ends well.
      log::Info("registration handed over to the new program; ending");
      return Ended{Ended::Why::kHandedOver, {}};
    }
  }
  channel_ = platform::Channel();  // ends this registration for the router too
  since_ = opts_.now();
  // Before the next try, so that the endpoint of a router that restarts is seen as it comes.
  watch_ = startWatch();
  return std::nullopt;
}

// An upgrade that replaced the program file, or a router newer than this program (once for each
// router version), restarts the connector into the program installed now.
void Registration::restartIfDue(Host& host) {
  const auto program = opts_.program();
  if (!program) return;
  const auto why =
      RestartReason(program->replaced, program->gone, opts_.version, routerVersion_, restartedFor_);
  if (why.empty()) return;
  restartedFor_ = routerVersion_;
  log::Info("restarting into the new program", {{"reason", why},
                                                {"version", opts_.version},
                                                {"router_version", routerVersion_},
                                                {"program", program->path}});
  host.Restart(channel_, *program, routerVersion_);
}

void Registration::awaitNextTry() {
  if (!watch_) watch_ = startWatch();
  const auto now = opts_.now();
  if (busy_ || !watch_) {
    awaitRetry();
  } else if (now - since_ < kQuickRetriesFor) {
    // The next try early when a router's endpoint appears meanwhile.
    const auto delay = RetryDelay(std::chrono::duration_cast<milliseconds>(now - since_));
    if ((*watch_)(now + delay)) {
      watch_.reset();
      watch_ = startWatch();
    }
  } else if ((*watch_)(now + kRouterWatchLimit)) {
    // What appeared may be a router on its way: look often for a while, with a watch of where
    // things are now (a folder on the way may have appeared).
    since_ = opts_.now();
    watch_.reset();
    watch_ = startWatch();
  }
}

std::optional<Registration::Ended> Registration::tryAgain(Host& host, bool lost) {
  if (!lost) listenAlone(host, false);
  auto a = opts_.tryRegister([&host] { host.StopListening(); }, 0);
  registered_ = a.outcome == Outcome::kRegistered;
  busy_ = RouterBusy(a);
  if (a.reached) routerVersion_ = a.routerVersion;
  if (lost && !registered_ && !busy_) listenAlone(host, true);
  if (AlreadyRuns(a)) return Ended{Ended::Why::kAnotherRuns, a.detail};
  tellNotRegistered(a);
  tellOtherAddress(a);
  if (registered_) {
    host.StopListening();
    channel_ = std::move(a.channel);
  } else if (a.outcome == Outcome::kUntrusted && a.detail != untrusted_) {
    log::Warn("router endpoint not trusted", {{"endpoint", opts_.endpoint}, {"err", a.detail}});
    untrusted_ = a.detail;
  }
  return std::nullopt;
}

void Registration::awaitRetry() {
  const auto now = opts_.now();
  opts_.sleepUntil(now + RetryDelay(std::chrono::duration_cast<milliseconds>(now - since_)));
}

// Unregistered, the connector holds the address itself wherever it can, so that no other user's
// program takes it meanwhile; a router that cannot bind then asks for it as this connector
// registers. A router that made its endpoint itself has ended, and the address is free for anyone;
// one whose keeper runs on was stopped on purpose, address and all, which the keeper takes again.
void Registration::listenAlone(Host& host, bool justLost) {
  if (host.Listening()) return;
  if (keeper_ != 0) {
    if (!(justLost ? keeperEnded(keeper_) : opts_.processEnded(keeper_))) return;
    keeper_ = 0;
  }
  if (host.ListenAgain()) log::Info("listening until a router serves", {{"listen", opts_.address}});
}

// Whether keeper has ended, looking for kKeeperEndLimit at most.
bool Registration::keeperEnded(std::uint32_t keeper) {
  const auto deadline = opts_.now() + kKeeperEndLimit;
  while (!opts_.processEnded(keeper)) {
    const auto now = opts_.now();
    if (now >= deadline) return false;
    opts_.sleepUntil(now + milliseconds(1));
  }
  return true;
}

// A watch of the endpoint; none where none can be had, which the log says once.
std::optional<Registration::Watch> Registration::startWatch() {
  auto started = opts_.watch();
  if (started) return std::move(*started);
  if (!unwatched_) {
    log::Warn("cannot watch for a router; looking every second",
              {{"endpoint", opts_.endpoint}, {"err", started.error()}});
  }
  unwatched_ = true;
  return std::nullopt;
}

// Says once, for a series of tries that a router there did not take, why the first was not; any
// other outcome ends the series.
void Registration::tellNotRegistered(const Attempt& a) {
  if (!RouterBusy(a)) {
    toldBusy_ = false;
    return;
  }
  if (toldBusy_) return;
  const std::string why = a.outcome == Outcome::kRefused ? "refused: " + a.detail : a.detail;
  log::Warn("not registered with router; trying again",
            {{"endpoint", opts_.endpoint}, {"err", why}});
  toldBusy_ = true;
}

// A router that serves another address is said once (for each address it serves): the connector
// is not registered, and nothing reaches it through that router.
void Registration::tellOtherAddress(const Attempt& a) {
  if (a.outcome != Outcome::kOtherAddress) {
    if (a.outcome == Outcome::kRegistered) otherAddress_.clear();
    return;
  }
  if (a.detail == otherAddress_) return;
  otherAddress_ = a.detail;
  log::Error(
      "the machine's router serves another address: this connector is not registered with it, "
      "and no report through the router reaches it; set this connector's listen to the router's "
      "address, or ask the administrator",
      {{"listen", opts_.address},
       {"router_listen", log::Cut{a.detail}},
       {"endpoint", opts_.endpoint}});
}

}  // namespace rw::router
