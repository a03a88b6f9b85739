// The connector's side of staying registered with the machine's router, as policy: its first tries
// at the start, then, for as long as the connector runs, the registration kept (connections handed
// over, the router's notices, the restart into an upgraded program) and made again after a loss,
// with what the log says of it, once where once is enough. Which connections the connector serves
// (its own user's alone) is decided here too. The connector's server and program are reached
// through Host, the platform and the clock through Options' seams, which tests replace.
//
// Threads: a Registration belongs to one thread at a time (Start's, then Keep's; the connector
// runs Keep on a thread of its own for good). Host's members are called on that thread. Filter's
// filter may be called from any thread, also once the Registration is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "errors/error.h"
#include "http/http.h"
#include "platform/handover.h"
#include "platform/peer.h"
#include "platform/program.h"
#include "router/admission.h"
#include "router/client.h"

namespace rw::router {

class Registration {
 public:
  using Clock = std::chrono::steady_clock;
  // A watch of the router's endpoint (platform::RouterWatch::Wait): true when something may have
  // appeared there since it started or last returned, false at deadline.
  using Watch = std::function<bool(Clock::time_point deadline)>;

  // What the registration asks of the connector that it keeps registered.
  class Host {
   public:
    virtual ~Host() = default;
    // Whether the connector's own listener is open.
    virtual bool Listening() = 0;
    // Opens it again on the connector's address; false when that failed.
    virtual bool ListenAgain() = 0;
    // Closes it, returning once nothing of this process listens there.
    virtual void StopListening() = 0;
    // Serves a connection that the router handed over (the connector owns socket from then on).
    virtual void Adopt(platform::SocketHandle socket) = 0;
    // Restarts into program (the log has said why), handing the registration of channel on to it
    // where the platform can, for the router of routerVersion. Returns only when the restart was
    // not made and this program serves on, or (where a new process takes the registration over)
    // once that process was started: the router then tells this one kReplaced.
    virtual void Restart(platform::Channel& channel, const platform::ProgramFile& program,
                         const std::string& routerVersion) = 0;
  };

  // Why Start or Keep stopped: the connector then ends.
  struct Ended {
    enum class Why {
      kAnotherRuns,  // this user's connector runs already (detail: the router's words)
      kStopAsked,    // the router asked every connector to stop
      kHandedOver,   // the new program has taken the registration over (kReplaced)
    };
    Why why;
    std::string detail;
  };

  struct Options {
    std::string endpoint;  // platform::RouterEndpoint()
    std::string address;   // the connector's listen, as http::LocalAddress writes it
    std::string version;   // the connector's
    // The registered connector that started this one to take its registration over (Windows):
    // told on the tries at the start; 0: none.
    std::uint32_t replacing = 0;
    // The router's version that the program before this one restarted for already (empty: none).
    std::string restartedFor;

    // Test seams, the platform's unless set.
    // One try at registering (router::Register at endpoint for address and version, replacing as
    // given); release as Register's.
    std::function<Attempt(const std::function<void()>& release, std::uint32_t replacing)>
        tryRegister;
    std::function<Clock::time_point()> now;                   // Clock::now
    std::function<void(Clock::time_point)> sleepUntil;        // std::this_thread::sleep_until
    std::function<Result<Watch>()> watch;                     // platform::RouterWatch at endpoint
    std::function<bool(std::uint32_t process)> processEnded;  // platform::ProcessEnded
    std::function<Result<platform::ProgramFile>()> program;   // platform::ThisProgram
    // The registered channel's next delivery (Channel::Receive), and the process at its other end
    // (Channel::PeerProcess, 0 when not known).
    std::function<Result<platform::Channel::Delivery>(platform::Channel&)> receive;
    std::function<std::uint32_t(const platform::Channel&)> peerProcess;
    OwnerOf owner;                            // platform::ConnectionOwner
    std::optional<platform::UserId> ownUser;  // platform::OwnUser()
  };

  explicit Registration(Options opts);
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // The first tries, before the connector serves: starts watching the endpoint, then registers, or
  // takes the registration that passed gives (one that the program before this one handed over as
  // it restarted into this one; asked once the watch has started), asking again on RetryDelay's
  // schedule while a router is there that does not take it. Ended when this user's connector runs
  // already; nothing otherwise, registered or not.
  std::optional<Ended> Start(const std::function<std::optional<Attempt>()>& passed = {});
  // Whether Start registered.
  bool Registered() const { return registered_; }

  // Keeps the connector registered, from Start's outcome on. Registered, it serves the connections
  // that the router hands over until the router goes, first restarting into an upgraded program
  // when one is due (RestartReason); unregistered (no router, one not to be trusted, one gone, or
  // one that did not take it), it tries again on RetryDelay's schedule from the loss, the start,
  // or the moment something appeared at the endpoint: sooner when something appears at the
  // endpoint, while a router may be on its way or one is there that did not take it, and
  // otherwise once something appears there, kRouterWatchLimit at most. Unregistered, the connector
  // listens itself wherever the address is free, and lets go of it as it registers. Returns only
  // when the connector is to end.
  Ended Keep(Host& host);

  // The connector's connection filter: its own user's connections alone (Windows: its session's),
  // known by Options::owner; another user's refused with a 403 before anything of them is read.
  http::AcceptFilter Filter() const;

 private:
  std::optional<Ended> step(Host& host);
  // Serves the registration until the router goes (nothing) or the connector is to end.
  std::optional<Ended> serveRegistered(Host& host);
  void restartIfDue(Host& host);
  void awaitNextTry();
  std::optional<Ended> tryAgain(Host& host, bool lost);
  void awaitRetry();
  void listenAlone(Host& host, bool justLost);
  bool keeperEnded(std::uint32_t keeper);
  std::optional<Watch> startWatch();
  void tellNotRegistered(const Attempt& a);
  void tellOtherAddress(const Attempt& a);

  Options opts_;
  bool registered_ = false;
  bool busy_ = false;  // the last try reached a router that did not take it
  platform::Channel channel_;
  std::string routerVersion_;
  std::string restartedFor_;
  // Said once: why a series of tries that a router did not take failed, the endpoint not trusted
  // (for each reason), the other address that a router serves (for each), that no watch can be
  // had.
  bool toldBusy_ = false;
  std::string untrusted_;
  std::string otherAddress_;
  bool unwatched_ = false;
  // While unregistered, a watch started before the last try, so that a router that comes between
  // a try and the wait is seen.
  std::optional<Watch> watch_;
  Clock::time_point since_;  // the loss, the start, or the moment something appeared
  // The process that made the endpoint's listening socket for the last registration: the router
  // itself, or a service manager that holds the endpoint (and the address) across the router's
  // restarts. While that one runs, the address is its to hold, not this connector's. 0: none known.
  std::uint32_t keeper_ = 0;
};

}  // namespace rw::router
