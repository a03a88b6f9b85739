/*
 * Speaks the client's half of the router's line protocol, over a new channel for each call and
 * with no state kept between calls. Both kinds of exchange begin in greet, which connects, sets
 * the read timeout and parses the router's first line. Register then negotiates for the address
 * and, once registered, moves the channel into its Attempt; ask sends one question, gathers the
 * reply and drops the channel. The remaining functions judge an Attempt or derive a reason or a
 * delay from their arguments alone.
 */
#include "router/client.h"

#include <system_error>
#include <utility>

#include "router/protocol.h"

namespace rw::router {
namespace {

// The channel to the router at endpoint, once it has greeted; an attempt's outcome and detail
// otherwise.
struct Greeted {
  platform::Channel channel;
  Greeting greeting;
};
using Outcome = Attempt::Outcome;
// A failure is told twice, in the returned error and in a; both callers read it from a.
Result<Greeted> greet(const std::string& endpoint, std::chrono::milliseconds timeout, Attempt& a) {
  auto channel = platform::ConnectEndpoint(endpoint);
  if (!channel) {
    const auto& code = channel.error().code;
    a.outcome =
        code == std::errc::permission_denied ? Outcome::kUntrusted
        : code == std::errc::no_such_file_or_directory || code == std::errc::connection_refused
            ? Outcome::kNoRouter
            : Outcome::kFailed;
    a.detail = channel.error().message;
    return std::unexpected(channel.error());
  }
  a.reached = true;
  // Set ahead for every later exit: from here on, a return that fills in only detail, here or in
  // Register, means the exchange broke off.
  a.outcome = Outcome::kFailed;
  if (auto limited = channel->SetReadTimeout(timeout); !limited) {
    a.detail = limited.error().message;
    return std::unexpected(limited.error());
  }
  auto line = channel->ReadLine();
  if (!line) {
    a.detail = line.error().message;
    return std::unexpected(line.error());
  }
  auto greeting = ParseGreeting(*line);
  if (!greeting) {
    a.detail = "the router at " + endpoint + " speaks another language";
    return std::unexpected(Error(a.detail));
  }
  return Greeted{std::move(*channel), std::move(*greeting)};
}

// With untilEnd, lines are gathered up to kEnd, which is not stored; without it, exactly one line
// is read.
Answer ask(const std::string& endpoint, std::chrono::milliseconds timeout,
           std::string_view question, bool untilEnd) {
  Answer answer;
  Attempt a;
  auto greeted = greet(endpoint, timeout, a);
  if (!greeted) {
    // An endpoint that is not trusted was never reached either, so it comes out as kNoRouter, with
    // detail telling the difference.
    answer.outcome = a.reached ? Answer::Outcome::kFailed : Answer::Outcome::kNoRouter;
    answer.detail = a.detail;
    return answer;
  }
  // Lines gathered before a break stay in answer, so outcome must be looked at before lines.
  const auto failed = [&](const Error& e) {
    answer.outcome = Answer::Outcome::kFailed;
    answer.detail = e.message;
    return answer;
  };
  if (greeted->greeting.protocol < 2) {
    return failed(Error("the router at " + endpoint + " is of an earlier version, which cannot " +
                        "answer this"));
  }
  platform::Channel& ch = greeted->channel;
  if (auto sent = ch.WriteLine(question); !sent) return failed(sent.error());
  for (;;) {
    auto line = ch.ReadLine();
    if (!line) return failed(line.error());
    if (line->starts_with(kRefused)) {
      answer.outcome = Answer::Outcome::kRefused;
      answer.detail = line->substr(kRefused.size());
      return answer;
    }
    if (untilEnd && *line == kEnd) break;
    answer.lines.push_back(std::move(*line));
    if (!untilEnd) break;
  }
  answer.outcome = Answer::Outcome::kAnswered;
  return answer;
}

}  // namespace

Attempt Register(const std::string& endpoint, const std::string& listen,
                 std::chrono::milliseconds timeout, const std::function<void()>& release,
                 std::string_view version, std::uint32_t replacing) {
  Attempt a;
  auto greeted = greet(endpoint, timeout, a);
  if (!greeted) return a;
  platform::Channel& channel = greeted->channel;
  const Greeting& greeting = greeted->greeting;
  a.routerVersion = greeting.version;
  // Compared as text, so the same address spelled differently counts as another.
  if (greeting.listen != listen) {
    a.outcome = Outcome::kOtherAddress;
    a.detail = greeting.listen;
    // Counted by the router, which its status shows; the answer matters to nobody.
    if (greeting.protocol >= 2) (void)channel.WriteLine(std::string(kOtherAddress) + listen);
    return a;
  }
  std::string ask(kRegister);
  // A replaced process is named only together with a version: "0.2.0" and 4120 give "register
  // 0.2.0 replacing 4120".
  if (greeting.protocol >= 2 && !version.empty()) {
    ask += " " + std::string(version);
    if (replacing != 0) ask += std::string(kReplacing) + std::to_string(replacing);
  }
  if (auto sent = channel.WriteLine(ask); !sent) {
    a.detail = sent.error().message;
    return a;
  }
  auto reply = channel.ReadLine();
  // Honoured once, and only with a release to call; otherwise the request falls through to the
  // last branch as an unexpected answer. The address must be free before kReleased is sent, as the
  // router binds it on reading that.
  if (reply && *reply == kRelease && release) {
    release();
    if (auto sent = channel.WriteLine(kReleased); !sent) {
      a.detail = sent.error().message;
      return a;
    }
    reply = channel.ReadLine();
  }
  // Covers a failure of either read, since a failed first one skips the release step.
  if (!reply) {
    a.detail = reply.error().message;
  } else if (*reply == kRegistered) {
    // Registered, the connector waits for connections as long as the router runs.
    if (auto unlimited = channel.SetReadTimeout(std::chrono::milliseconds(0)); !unlimited) {
      a.detail = unlimited.error().message;
      return a;
    }
    // Set only after the timeout is lifted, so a registered channel never carries the
    // registration's read limit.
    a.outcome = Outcome::kRegistered;
    a.channel = std::move(channel);
  } else if (reply->starts_with(kRefused)) {
    a.outcome = Outcome::kRefused;
    a.detail = reply->substr(kRefused.size());
  } else {
    a.detail = "the router at " + endpoint + " answered " + *reply;
  }
  return a;
}

Answer AskStatus(const std::string& endpoint, std::chrono::milliseconds timeout) {
  return ask(endpoint, timeout, kStatus, true);
}

Answer StopConnectors(const std::string& endpoint, std::chrono::milliseconds timeout) {
  return ask(endpoint, timeout, kStopConnectors, false);
}

bool AlreadyRuns(const Attempt& a) {
  // The router's wording is matched exactly: with any other text the refusal counts as RouterBusy,
  // and Registration would keep trying instead of ending.
  return a.outcome == Attempt::Outcome::kRefused && a.detail == kAlreadyRuns;
}

bool RouterBusy(const Attempt& a) {
  using Outcome = Attempt::Outcome;
  return a.reached &&
         (a.outcome == Outcome::kFailed || (a.outcome == Outcome::kRefused && !AlreadyRuns(a)));
}

std::string RestartReason(bool replaced, bool gone, std::string_view own,
                          std::string_view routerVersion, std::string_view restartedFor) {
  if (gone) return {};  // nothing to restart into: the program is being removed
  if (replaced) return "the program file was replaced";
  // With own "0.1.9" and a router at "0.2.0" a restart is due, unless restartedFor is "0.2.0"
  // already.
  if (!routerVersion.empty() && routerVersion != restartedFor &&
      CompareVersions(own, routerVersion) < 0) {
    return "the router runs a newer version";
  }
  return {};
}

std::chrono::milliseconds RetryDelay(std::chrono::milliseconds sinceLost) {
  // At 4999 ms the delay is still 100 ms; from 5000 ms on it is a second.
  return sinceLost < kQuickRetriesFor ? kQuickRetry : kSlowRetry;
}

}  // namespace rw::router
