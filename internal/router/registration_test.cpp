/*
 * Tests how a connector registers with the machine's router, keeps that registration and takes
 * connections through it, without sockets, processes or real waiting. World stands in for what
 * surrounds a Registration: its Options supply scripted tries, deliveries, a fake clock and
 * process checks, and its Host methods record what the Registration asks of the connector. A test
 * fills the script, runs Start and, in most cases, Keep, then compares the recorded times, handles
 * and log lines with exact expectations. Fake time moves only inside the sleep and watch
 * callbacks, so the expected milliseconds are exact. Each Keep run comes to an end because a
 * notice stops it or because World finally answers that a connector already runs.
 */
#include "router/registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "log/capture.h"
#include "router/protocol.h"

namespace rw::router {
namespace {

using Outcome = Attempt::Outcome;
using Why = Registration::Ended::Why;
using Clock = Registration::Clock;
using Delivery = platform::Channel::Delivery;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Carries a socket and an empty notice, the reverse of Notice below; the scripted deliveries hold
// one or the other.
Delivery Socket(platform::SocketHandle s) {
  return {.socket = s, .notice = {}};
}
Delivery Notice(std::string_view n) {
  return {.socket = std::nullopt, .notice = std::string(n)};
}

// One try at registering, as the router answers it; a registration's deliveries follow, then its
// loss (unless a notice ends the connector first).
struct Try {
  // The helpers below fill this struct by position, so the order of the fields matters: a new one
  // belongs at the end, with a default.
  Outcome outcome;
  std::string detail;
  bool reached = true;  // a router was there
  std::string routerVersion = "1.0";
  std::vector<Delivery> deliveries;
  std::uint32_t keeper = 0;  // the process that made the router's endpoint
  bool asksRelease = false;  // the router asks for the address first

  // Copies only what a router's answer holds. The deliveries, the keeper and asksRelease stay
  // behind, since World::next acts on those itself.
  Attempt Made() const {
    Attempt a;
    a.outcome = outcome;
    a.detail = detail;
    a.reached = reached;
    a.routerVersion = routerVersion;
    return a;
  }
};
Try NoRouter() {
  return {Outcome::kNoRouter, "no such file", false, ""};
}
// Leaves reached at true and the version at "1.0": a router was there and spoke, it just did not
// take the connector. NoRouter and Untrusted set both the other way.
Try Busy(std::string why) {
  return {Outcome::kRefused, std::move(why)};
}
Try BrokeOff(std::string why) {
  return {Outcome::kFailed, std::move(why)};
}
Try Untrusted(std::string why) {
  return {Outcome::kUntrusted, std::move(why), false, ""};
}
Try OtherAddress(std::string theirs) {
  return {Outcome::kOtherAddress, std::move(theirs)};
}
// The same outcome as Busy, told apart by its text alone: kAlreadyRuns ends Keep with
// kAnotherRuns, where another refusal is tried again.
Try AlreadyRunning() {
  return {Outcome::kRefused, std::string(kAlreadyRuns)};
}
Try Registered(std::string routerVersion = "1.0", std::vector<Delivery> deliveries = {},
               std::uint32_t keeper = 0) {
  return {Outcome::kRegistered, {}, true, std::move(routerVersion), std::move(deliveries), keeper};
}

// The router, the clock, the endpoint's watch, the program and the connector's server, as a script
// run on fake time that passes only as the registration waits. Once the script is over, tries get
// idle until the time until, then a refusal (this user's connector runs already), which ends Keep.
class World : public Registration::Host {
 public:
  // An hour past the clock's epoch, so that a time point left at its default lies well before the
  // start of the test.
  Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  Clock::time_point now = t0;
  std::deque<Try> script;
  Try idle = NoRouter();
  // Left at t0, the first try after the script is refused at once and Keep ends. A test that needs
  // idle tries moves it on, as with t0 + 10 s for a keeper that ends after 3 s.
  Clock::time_point until = t0;
  // What appears at the endpoint, when; whether a watch can be had.
  std::vector<Clock::time_point> appears;
  bool watchable = true;
  // A process not listed here counts as ended already, so a keeper that is to run on needs an
  // entry.
  std::map<std::uint32_t, Clock::time_point> endsAt;  // processes that end, when
  platform::ProgramFile program{.path = "/opt/ringward/connector"};
  std::string own = "1.0";

  // What happened.
  std::vector<milliseconds> tried;  // each try's time since t0
  std::vector<std::uint32_t> replacing;
  std::vector<milliseconds> slept;
  bool listening = false;
  std::vector<milliseconds> listened;  // each ListenAgain's time since t0
  int stoppedListening = 0;
  std::vector<platform::SocketHandle> adopted;
  std::vector<std::string> restarts;  // "<router version> <program>"

  milliseconds At() const { return std::chrono::duration_cast<milliseconds>(now - t0); }

  // The callbacks hold a pointer to this World and not a copy, so it must outlive the Registration
  // and stay where it is. Changes that a test makes after this call, to the script for instance,
  // are still seen; own is the exception, copied here.
  Registration::Options Options() {
    return {
        .endpoint = "/run/ringward/router.sock",
        .address = "127.0.0.1:8787",
        .version = own,
        .tryRegister = [this](const std::function<void()>& release,
                              std::uint32_t pid) { return next(release, pid); },
        .now = [this] { return now; },
        .sleepUntil =
            [this](Clock::time_point t) {
              // Records the wait as asked for, before the clock moves. The max keeps time from
              // running backwards when t has already passed.
              slept.push_back(std::chrono::duration_cast<milliseconds>(t - now));
              now = std::max(now, t);
            },
        .watch = [this]() -> Result<Registration::Watch> {
          if (!watchable) return Fail("no inotify");
          // The watch remembers when it was made and reports only what appears after that, up to
          // and including the deadline. The first match in list order wins, so appears should be
          // in ascending order.
          return [this, from = now](Clock::time_point deadline) {
            for (const auto at : appears) {
              if (at > from && at <= deadline) {
                now = std::max(now, at);
                return true;
              }
            }
            // Nothing appeared: the whole wait passes and the caller is told so by false.
            now = std::max(now, deadline);
            return false;
          };
        },
        .processEnded =
            [this](std::uint32_t p) {
              // The end counts from its exact moment: a process that ends at 20 ms is gone when
              // the clock reads 20 ms.
              const auto at = endsAt.find(p);
              return at == endsAt.end() || at->second <= now;
            },
        .program = [this]() -> Result<platform::ProgramFile> { return program; },
        .receive = [this](platform::Channel&) -> Result<Delivery> {
          // Running out of deliveries is the loss of the router. A registration scripted without
          // any is therefore lost at its first receive, with no time passed.
          if (deliveries_.empty()) return Fail("connection reset");
          Delivery d = deliveries_.front();
          deliveries_.pop_front();
          return d;
        },
        .peerProcess = [this](const platform::Channel&) { return keeper_; },
        .owner = {},
        .ownUser = 1000,
    };
  }

  bool Listening() override { return listening; }
  bool ListenAgain() override {
    listened.push_back(At());
    listening = true;
    return true;
  }
  // Counts calls and not changes: a call while nothing is listening adds one too, which the test
  // of the address's release relies on.
  void StopListening() override {
    ++stoppedListening;
    listening = false;
  }
  void Adopt(platform::SocketHandle socket) override { adopted.push_back(socket); }
  // Only records the request and returns, where a real restart would replace the program. The same
  // Registration therefore goes on, and one test can see several restarts.
  void Restart(platform::Channel&, const platform::ProgramFile& p,
               const std::string& routerVersion) override {
    restarts.push_back(routerVersion + " " + p.path);
  }

 private:
  // Answers one try: it notes the time and the process named as replaced, then takes the next
  // script entry, or falls back to idle or the final refusal. At exactly until the refusal is
  // given, so with until at 8 s a try at 8 s is the last.
  Attempt next(const std::function<void()>& release, std::uint32_t replacingPid) {
    tried.push_back(At());
    replacing.push_back(replacingPid);
    if (script.empty()) return (now < until ? idle : AlreadyRunning()).Made();
    const Try t = std::move(script.front());
    script.pop_front();
    // Release runs before the answer is returned, as the router asks for the address first and
    // registers the connector after.
    if (t.asksRelease && release) release();
    if (t.outcome == Outcome::kRegistered) {
      // Replaces whatever an earlier registration left unread; receive and peerProcess then speak
      // for this one.
      deliveries_.assign(t.deliveries.begin(), t.deliveries.end());
      keeper_ = t.keeper;
    }
    return t.Made();
  }
  std::deque<Delivery> deliveries_;
  std::uint32_t keeper_ = 0;
};

// The values of field in the lines logged with message msg, in order.
std::vector<std::string> Said(log::Capture& logged, std::string_view msg, std::string_view field) {
  log::Flush();
  std::vector<std::string> out;
  for (const auto& line : logged.Lines()) {
    if (log::FieldValue(line, "msg") == msg)
      out.push_back(log::FieldValue(line, field).value_or(""));
  }
  return out;
}

constexpr std::string_view kNotRegistered = "not registered with router; trying again";

TEST(Registration, AtTheStartABusyRouterIsAskedOftenThenOnceASecondAndWhySaidOnce) {
  log::Capture logged;
  World w;
  // Even tries are refused and odd ones break off, so the reason changes from try to try. It is
  // still one series, and only its first reason, "refused: busy", is expected in the log.
  for (int i = 0; i < 52; ++i) w.script.push_back(i % 2 ? BrokeOff("reset") : Busy("busy"));
  w.script.push_back(Registered());
  auto opts = w.Options();
  opts.replacing = 42;
  Registration r(std::move(opts));
  // False alone does not show that it registered: tests whose first try finds no router expect
  // false as well. Hence the question to Registered().
  EXPECT_FALSE(r.Start());
  EXPECT_TRUE(r.Registered());
  // 100 ms apart for the first 5 s, then a second.
  std::vector<milliseconds> want(50, milliseconds(100));
  // Fifty waits of 100 ms lead from the try at 0 to the one at 5 s; two of a second lead to 6 s
  // and 7 s, where try 53 registers.
  want.insert(want.end(), 2, milliseconds(1000));
  EXPECT_EQ(w.slept, want);
  EXPECT_EQ(w.replacing, std::vector<std::uint32_t>(53, 42)) << "each try names the replaced";
  EXPECT_EQ(Said(logged, kNotRegistered, "err"), std::vector<std::string>{"refused: busy"});
}

TEST(Registration, WhyARouterDidNotTakeItIsSaidOnceForEachSeries) {
  log::Capture logged;
  World w;
  // A missing router or a registration ends a series: "a", "b", "a" give one line, "c" the next,
  // and "d" after the registration a third. The refusals are logged with "refused: " in front, the
  // broken-off try with its bare detail.
  w.script = {NoRouter(), Busy("a"),     BrokeOff("b"), Busy("a"),
              NoRouter(), BrokeOff("c"), Registered(),  Busy("d")};
  auto opts = w.Options();
  opts.replacing = 42;
  Registration r(std::move(opts));
  ASSERT_FALSE(r.Start());
  const auto ended = r.Keep(w);
  EXPECT_EQ(ended.why, Why::kAnotherRuns);
  EXPECT_EQ(ended.detail, kAlreadyRuns);
  EXPECT_EQ(Said(logged, kNotRegistered, "err"),
            (std::vector<std::string>{"refused: a", "c", "refused: d"}));
  // Eight scripted tries and the final refusal. Start makes the first alone, as it finds no
  // router, and Keep makes the other eight.
  ASSERT_EQ(w.replacing.size(), 9u);
  EXPECT_EQ(w.replacing.front(), 42u);
  EXPECT_EQ(std::vector(w.replacing.begin() + 1, w.replacing.end()),
            std::vector<std::uint32_t>(8, 0))
      << "only the start's tries name the process replaced";
}

TEST(Registration, RestartsIntoAReplacedProgramOrForANewerRouterOnceForEachVersion) {
  // A replaced program is restarted into at each registration, but a newer router version only
  // once: 2.0, 2.0, 3.0 gives two restarts. A program that is gone is not restarted into, even for
  // a newer router.
  const struct Case {
    const char* name;
    bool replaced, gone;
    const char* own;
    std::vector<std::string> routers;  // each registration's router version
    const char* restartedFor;          // by the program before this one
    bool passed;                       // the first registration handed over by it
    std::vector<std::string> restarts;
  } cases[] = {
      {"same versions", false, false, "1.0", {"1.0", "1.0"}, "", false, {}},
      {"replaced", true, false, "1.0", {"1.0", "1.0"}, "", false, {"1.0", "1.0"}},
      {"removed", true, true, "1.0", {"2.0"}, "", false, {}},
      {"newer router", false, false, "1.0", {"2.0", "2.0", "3.0"}, "", false, {"2.0", "3.0"}},
      {"older router", false, false, "2.0", {"1.0"}, "", false, {}},
      {"router without version", false, false, "1.0", {""}, "", false, {}},
      {"restarted for it", false, false, "1.0", {"2.0", "3.0"}, "2.0", false, {"3.0"}},
      {"handed over for it", false, false, "1.0", {"2.0", "2.0"}, "", true, {}},
  };
  for (const auto& c : cases) {
    log::Capture logged;
    World w;
    w.program.replaced = c.replaced;
    w.program.gone = c.gone;
    w.own = c.own;
    for (const auto& v : c.routers) w.script.push_back(Registered(v));
    auto opts = w.Options();
    opts.restartedFor = c.restartedFor;
    Registration r(std::move(opts));
    if (c.passed) {
      // The script's first registration is the one handed over: taken, not tried.
      w.script.pop_front();
      // Made directly and not through World::next, so it brings no deliveries or keeper and is
      // lost at Keep's first receive. The callback moves it out, so it is good for one call.
      Attempt handed = Registered(c.routers.front()).Made();
      ASSERT_FALSE(r.Start([&handed] { return std::optional(std::move(handed)); })) << c.name;
      EXPECT_TRUE(w.tried.empty()) << c.name;
    } else {
      ASSERT_FALSE(r.Start()) << c.name;
    }
    EXPECT_EQ(r.Keep(w).why, Why::kAnotherRuns) << c.name;
    std::vector<std::string> want;
    for (const auto& v : c.restarts) want.push_back(v + " /opt/ringward/connector");
    EXPECT_EQ(w.restarts, want) << c.name;
    EXPECT_EQ(Said(logged, "restarting into the new program", "router_version"), c.restarts)
        << c.name << ": said before each restart";
    // The registration handed over is logged like one that was tried for, so the list covers the
    // script and the handover alike.
    EXPECT_EQ(Said(logged, "registered with router", "router_version"), c.routers) << c.name;
  }
}

TEST(Registration, HandsTheRoutersConnectionsToTheServerAndEndsOnItsNotices) {
  const struct Case {
    const char* name;
    // What stands after a stop notice must stay unread: Socket(9) is missing from the adopted
    // handles. An unknown notice is passed over, and Socket(10) behind it is still adopted.
    std::vector<Delivery> deliveries;
    Why why;
    std::vector<platform::SocketHandle> adopted;
    std::string said;
  } cases[] = {
      {"stop",
       {Socket(7), Socket(8), Notice(kStop), Socket(9)},
       Why::kStopAsked,
       {7, 8},
       "stopping: the machine's router asks every connector to stop (the program is being "
       "removed)"},
      {"replaced",
       {Socket(7), Notice(kReplaced)},
       Why::kHandedOver,
       {7},
       "registration handed over to the new program; ending"},
      {"unknown notice, then lost",
       {Notice("news"), Socket(10)},
       Why::kAnotherRuns,
       {10},
       "router lost"},
  };
  for (const auto& c : cases) {
    log::Capture logged;
    World w;
    w.script.push_back(Registered("1.0", c.deliveries));
    Registration r(w.Options());
    ASSERT_FALSE(r.Start()) << c.name;
    EXPECT_EQ(r.Keep(w).why, c.why) << c.name;
    EXPECT_EQ(w.adopted, c.adopted) << c.name;
    // The level itself is of no interest here; asking for it counts the lines with this message.
    EXPECT_EQ(Said(logged, c.said, "level").size(), 1u) << c.name;
  }
}

TEST(Registration, SaysOnceForEachAddressThatARouterServesAnotherAndEachReasonNotToTrustIt) {
  log::Capture logged;
  World w;
  // Repeats of the same detail are silent, so x, x, y, y gives two lines. The last B is logged
  // again because the registration before it starts the telling afresh.
  w.script = {Untrusted("x"),    Untrusted("x"),    Untrusted("y"),    Untrusted("y"),
              OtherAddress("A"), OtherAddress("A"), OtherAddress("B"), OtherAddress("B"),
              Registered(),      OtherAddress("B")};
  Registration r(w.Options());
  ASSERT_FALSE(r.Start());
  EXPECT_EQ(r.Keep(w).why, Why::kAnotherRuns);
  EXPECT_EQ(Said(logged, "router endpoint not trusted", "err"),
            (std::vector<std::string>{"x", "y"}));
  const std::string other =
      "the machine's router serves another address: this connector is not registered with it, "
      "and no report through the router reaches it; set this connector's listen to the router's "
      "address, or ask the administrator";
  EXPECT_EQ(Said(logged, other, "router_listen"), (std::vector<std::string>{"A", "B", "B"}))
      << "told again once a registration came between";
  EXPECT_EQ(Said(logged, other, "level"), (std::vector<std::string>(3, "ERROR")));
}

TEST(Registration, UnregisteredItListensItselfOnceTheRoutersKeeperHasEnded) {
  const struct Case {
    const char* name;
    std::uint32_t keeper;
    // A keeper's end is noticed within 20 ms when it comes right after the loss. One that lasts 3
    // s is noticed at the next try, at 3050 ms.
    milliseconds ends;  // after the loss (the loss at 0)
    milliseconds listens;
  } cases[] = {
      {"no keeper known", 0, milliseconds(0), milliseconds(0)},
      {"the router itself, ending", 77, milliseconds(20), milliseconds(20)},
      // The service manager that holds the endpoint runs on: the address is its to hold, until
      // it ends; the next try after that listens.
      {"a keeper that runs on", 77, milliseconds(3000), milliseconds(3050)},
  };
  for (const auto& c : cases) {
    log::Capture logged;
    World w;
    w.script = {Registered("1.0", {}, c.keeper)};
    w.idle = NoRouter();
    // Leaves ten seconds without a router, enough for the keeper's end at 3 s to be seen before
    // the final refusal ends Keep.
    w.until = w.t0 + seconds(10);
    w.endsAt[77] = w.t0 + c.ends;
    Registration r(w.Options());
    ASSERT_FALSE(r.Start()) << c.name;
    const auto ended = r.Keep(w);
    EXPECT_EQ(ended.why, Why::kAnotherRuns) << c.name;
    // One call is enough: ListenAgain sets listening, and the tries that follow until 10 s must
    // not bind a second time.
    ASSERT_EQ(w.listened.size(), 1u) << c.name;
    EXPECT_EQ(w.listened[0], c.listens) << c.name;
    EXPECT_EQ(Said(logged, "listening until a router serves", "listen"),
              std::vector<std::string>{"127.0.0.1:8787"})
        << c.name;
    EXPECT_EQ(Said(logged, "router lost", "level"), std::vector<std::string>{"WARN"}) << c.name;
  }
}

TEST(Registration, ItLetsGoOfItsAddressForTheRouterAndTakesItBackOnceNoRouterHoldsIt) {
  World w;
  w.listening = true;  // not registered at the start, the connector listened itself
  Try asking = Registered();
  // Set by hand because Registered() has no parameter for it.
  asking.asksRelease = true;
  // Registered at 100 ms, lost at once; a router that then does not take it holds the address
  // (or soon will): the connector binds it only as it tries again.
  w.script = {NoRouter(), std::move(asking), Busy("busy"), NoRouter()};
  Registration r(w.Options());
  ASSERT_FALSE(r.Start());
  EXPECT_EQ(r.Keep(w).why, Why::kAnotherRuns);
  EXPECT_EQ(w.stoppedListening, 2) << "as the router asked, and as it registered";
  EXPECT_EQ(w.listened, std::vector<milliseconds>{milliseconds(200)});
  EXPECT_TRUE(w.listening);
}

TEST(Registration, WatchesTheEndpointOnceTheQuickTriesAreOverAndLooksOftenWhenSomethingAppears) {
  World w;
  w.until = w.t0 + seconds(101);
  w.appears = {w.t0 + seconds(100)};
  Registration r(w.Options());
  ASSERT_FALSE(r.Start());
  EXPECT_EQ(r.Keep(w).why, Why::kAnotherRuns);
  EXPECT_TRUE(w.slept.empty()) << "no router, and a watch: it never sleeps blind";
  std::vector<milliseconds> quick, slow, after;
  // Sorts the tries by phase. Something appears at 100 s, so a try at exactly that time belongs to
  // after, while one at exactly 5 s is still a quick one.
  for (const auto at : w.tried) {
    (at <= seconds(5) ? quick : at < seconds(100) ? slow : after).push_back(at);
  }
  EXPECT_EQ(quick.size(), 51u) << "the start's, then 100 ms apart for 5 s";
  // The last quick try is at 5 s, and with nothing appearing the watch runs its full minute, to 65
  // s.
  EXPECT_EQ(slow, std::vector<milliseconds>{seconds(65)}) << "kRouterWatchLimit after the last";
  // From 100 s to the refusal at 101 s, tries 100 ms apart make eleven, so the two read below
  // exist.
  ASSERT_GE(after.size(), 10u);
  EXPECT_EQ(after[0], seconds(100)) << "at once when something appeared";
  EXPECT_EQ(after[1], seconds(100) + milliseconds(100)) << "often again after it";
}

TEST(Registration, ARouterThatDoesNotTakeItIsAskedOnTheRetryScheduleNotWatchedFor) {
  World w;
  w.idle = Busy("busy");
  w.until = w.t0 + seconds(8);
  Registration r(w.Options());
  // Set after the Registration was made, which works because its callbacks read the script from
  // World at each try.
  w.script = {NoRouter()};
  ASSERT_FALSE(r.Start());
  EXPECT_EQ(r.Keep(w).why, Why::kAnotherRuns);
  // Its first try in Keep at 100 ms (the watch's wait, no router yet), then 100 ms apart until
  // 5 s after the start, then a second apart.
  std::vector<milliseconds> want(49, milliseconds(100));
  // The watch covers the first 100 ms, so 49 sleeps reach 5 s, and three of a second reach the
  // refusal at 8 s.
  want.insert(want.end(), 3, milliseconds(1000));
  EXPECT_EQ(w.slept, want);
  EXPECT_EQ(w.tried.back(), seconds(8));
}

TEST(Registration, WithoutAWatchItSaysSoOnceAndTriesOnTheRetrySchedule) {
  log::Capture logged;
  World w;
  w.watchable = false;
  w.until = w.t0 + seconds(8);
  Registration r(w.Options());
  ASSERT_FALSE(r.Start());
  EXPECT_EQ(r.Keep(w).why, Why::kAnotherRuns);
  // One sleep more than when a watch can be had: here the first wait, from 0 to 100 ms, is a sleep
  // as well.
  std::vector<milliseconds> want(50, milliseconds(100));
  want.insert(want.end(), 3, milliseconds(1000));
  EXPECT_EQ(w.slept, want);
  EXPECT_EQ(Said(logged, "cannot watch for a router; looking every second", "err"),
            std::vector<std::string>{"no inotify"});
}

TEST(Registration, ItsFilterServesItsOwnUserAloneAndRefusesTheRestWithALine) {
  // An owner that is not known yet is put off while the client has not spoken, without a line in
  // the log. Once it has been heard, the same answer becomes a refusal of user "unknown".
  const struct Case {
    std::optional<platform::UserId> owner;  // nothing: not known
    bool heard;
    http::Admission::Kind kind;
    std::string user;  // the refusal's line, if any
  } cases[] = {
      {1000, false, http::Admission::Kind::kServe, ""},
      {1000, true, http::Admission::Kind::kServe, ""},
      {1001, false, http::Admission::Kind::kRefuse, "1001"},
      {1001, true, http::Admission::Kind::kRefuse, "1001"},
      {std::nullopt, false, http::Admission::Kind::kLater, ""},
      {std::nullopt, true, http::Admission::Kind::kRefuse, "unknown"},
  };
  for (const auto& c : cases) {
    log::Capture logged;
    World w;
    auto opts = w.Options();
    opts.owner = [&c](platform::SocketHandle s) -> Result<platform::UserId> {
      EXPECT_EQ(s, 5u);
      if (c.owner) return *c.owner;
      return Fail("not known yet");
    };
    // The Registration is a temporary, gone at the end of this statement, so the filter must carry
    // what it needs itself and not refer back to it.
    const auto filter = Registration(std::move(opts)).Filter();  // outlives its registration
    const auto admitted = filter(5, "127.0.0.1:40000", c.heard);
    const std::string name = c.user + (c.heard ? " heard" : "");
    EXPECT_EQ(admitted.kind, c.kind) << name;
    const auto refused = Said(logged, "connection of another user refused", "user");
    if (c.kind == http::Admission::Kind::kRefuse) {
      EXPECT_EQ(admitted.status, 403) << name;
      EXPECT_EQ(admitted.message, "forbidden: this connector serves another user") << name;
      EXPECT_EQ(refused, std::vector<std::string>{c.user}) << name;
      EXPECT_EQ(Said(logged, "connection of another user refused", "remote"),
                std::vector<std::string>{"127.0.0.1:40000"});
    } else {
      EXPECT_TRUE(refused.empty()) << name;
    }
  }
}

}  // namespace
}  // namespace rw::router
