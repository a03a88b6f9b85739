// The machine's router, for machines that several users work on at once: it listens on the
// address that every user's softphone reports to, finds the user who made each connection, and
// hands the connection, unread, to that user's registered connector. It reads no user's file,
// holds no secret and starts no program. Router's members may be called from any thread;
// Unserved belongs to its caller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "http/http.h"
#include "platform/handover.h"
#include "platform/holder.h"
#include "platform/peer.h"

namespace rw::router {

// How often at most the router logs, for one user, the connections it answered with 503.
inline constexpr std::chrono::milliseconds kUnservedPeriod{10'000};

// Connections of one user that may wait in the router at once: for their client to speak (their
// owner unknown until then), or for their 503 (no connector takes them). Past it, the user's new
// connections are answered 503 at once and closed, so that one user's flood holds some 64
// threads and descriptors, not the router's. Connections whose owner is not known yet count
// together, as one more user.
inline constexpr std::size_t kMaxWaiting = 64;
// The users that the router is sized for, each with kMaxWaiting connections waiting: its
// connection limit, and the service's descriptor limit, leave room for them.
inline constexpr std::size_t kUsersAtTheCap = 50;
// How often at most the router logs, for one user, the connections turned away at the cap.
inline constexpr std::chrono::milliseconds kCrowdedPeriod{60'000};

// The connections that wait in the router, counted by user: a place is taken as a connection
// starts to wait and given back when its handle goes, wherever that is.
//
// Threads: any thread may take a place or give one back; handles may outlive the Waiting.
class Waiting {
 public:
  explicit Waiting(std::size_t perUser);
  // One of user's places, held until the handle goes; null when user's places are all taken.
  // again: for a connection that holds one of user's places already and gives it back once it
  // has this one, never refused.
  std::shared_ptr<const void> Take(const std::string& user, bool again = false);
  std::size_t Held(const std::string& user) const;

 private:
  struct Counts {
    std::mutex mu;
    std::map<std::string, std::size_t> users;  // only users with a place taken
  };
  std::size_t perUser_;
  std::shared_ptr<Counts> counts_;
};
// How often a router that cannot bind its address says again who holds it.
inline constexpr std::chrono::milliseconds kHolderPeriod{10'000};

// For this long after its start, a connection of a user whose connector has not registered yet
// waits up to this long for it, rather than being answered 503 at once: a router that has just
// restarted may be ahead of the connectors that register again with it.
inline constexpr std::chrono::milliseconds kHoldAfterStart{2'000};

// The connections answered 503 (no connector runs for their user), counted by user, so that a
// softphone that keeps trying writes one line per user and period at most: the first connection
// is told at once, those that follow within the period in one line at its end. A user's entry goes
// once a period ends with nothing counted, so the map holds the users of the last periods alone.
class Unserved {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    std::string user;
    std::string remote;  // the last connection's
    std::int64_t count;  // connections since the user's last line
  };

  explicit Unserved(std::chrono::milliseconds period) : period_(period) {}
  // Counts a connection of user from remote, made at now: the line to log at once, when the
  // user's period is over (or none began).
  std::optional<Line> Add(const std::string& user, const std::string& remote,
                          Clock::time_point now);
  // The lines of the periods over by now that counted connections; each begins another period.
  std::vector<Line> Due(Clock::time_point now);
  // Every count not yet told, whatever its period: for the end.
  std::vector<Line> Rest();
  // When the first period with a count ends; nothing while none has one.
  std::optional<Clock::time_point> Next() const;

 private:
  struct Entry {
    Clock::time_point until;
    std::int64_t count = 0;
    std::string remote;
  };
  std::chrono::milliseconds period_;
  std::map<std::string, Entry> users_;
};

// What the router tells of itself: its status command's lines and the service's status line.
struct Status {
  struct Row {
    std::string user;  // the user's name, empty when the system does not say
    platform::UserId uid = 0;
    std::uint32_t pid = 0;
    std::string version;                          // the connector's, empty when it did not say
    std::chrono::system_clock::time_point since;  // registered since
    std::uint64_t handed = 0;                     // connections handed over
  };
  std::string version;  // the router's
  std::string address;
  bool listening = false;
  std::chrono::system_clock::time_point since;  // listening since, or else started at
  std::string holder;                           // who holds the address, while not listening
  std::vector<Row> rows;                        // those shown; every one to an administrator
  std::size_t registered = 0;                   // every one
  std::uint64_t unserved = 0;                   // connections answered 503: no connector
  std::uint64_t turnedAway = 0;                 // answered 503 at once: too many waiting
  std::size_t otherAddress = 0;                 // connectors that left: their address is another
};
// The status command's lines: the router, a header line and one row per connector, blanks between
// their fields (a field that holds blanks is quoted), and the totals.
std::vector<std::string> StatusLines(const Status& s);
// The service's one-line status, the count first (it shows in the narrow column that systemctl
// status gives it).
std::string StatusLine(const Status& s);

struct Options {
  std::string listen;    // the address the softphones report to
  std::string version;   // the router's, told to connectors and in the status
  std::string endpoint;  // where connectors register (platform::RouterEndpoint())
  // Sockets that listen already (passed by the service manager), used instead of binding listen
  // and making endpoint, which must then name them; the router owns them and, when it closes,
  // leaves them listening for the next.
  std::optional<platform::SocketHandle> listener;
  std::optional<platform::SocketHandle> endpointSocket;
  // Told the router's state whenever it changes, one call at a time and in order: whether it
  // listens, and a line for people ("2 connectors registered, listening on 127.0.0.1:8787").
  std::function<void(bool listening, const std::string& status)> status;
  // Test seam: who owns a connection; platform::ConnectionOwner unless set.
  std::function<Result<platform::UserId>(platform::SocketHandle)> owner;
  // Test seam: who holds the address when the router cannot bind it; platform::HolderOf unless
  // set.
  std::function<Result<platform::AddressHolder>(std::string_view address)> holder;
  // Test seam: kHolderPeriod unless set.
  std::chrono::milliseconds holderPeriod = kHolderPeriod;
  // Test seam: kUnservedPeriod unless set.
  std::chrono::milliseconds unservedPeriod = kUnservedPeriod;
  // Test seam: kMaxWaiting unless set.
  std::size_t maxWaiting = kMaxWaiting;
  // Test seam: kHoldAfterStart unless set.
  std::chrono::milliseconds hold = kHoldAfterStart;
};

class Router {
 public:
  // Makes the registration endpoint; connectors may register from then on.
  static Result<std::unique_ptr<Router>> Make(Options opts);
  ~Router();

  // Binds the listen address (trying again every second while something else holds it, and
  // saying who at once and every kHolderPeriod) and, once it holds it, registers connectors and
  // hands connections over: a connector that registers while it holds the address itself is
  // asked to let it go first, and the router binds it at once. Returns after Close, or with the
  // error that ended serving a passed listener, which cannot be bound again.
  Result<> Run();
  // From any thread: stops accepting registrations and connections, and logs the counts of
  // unserved connections still pending; Run returns.
  void Close();

  // The port bound, 0 while not listening; for tests.
  std::uint16_t Port() const;
  // Connections waiting for their user's connector to register; for tests.
  std::size_t Held() const;

 private:
  struct Registered {
    platform::UserId user = 0;
    std::uint32_t process = 0;
    platform::Channel channel;
    std::mutex sending;
    std::string version;    // under Router::mu_
    bool replaced = false;  // under sending: told kReplaced, it is sent nothing more
    std::chrono::system_clock::time_point since;  // registered at
    std::atomic<std::uint64_t> handed{0};
  };

  explicit Router(Options opts, platform::Endpoint endpoint);
  void acceptRegistrations();
  // One connector's registration, in its steps: who it is, its place among the channels not
  // registered yet, the greeting and what it asks, the address held, its entry in the table, and
  // the wait for its end.
  void registration(platform::Channel channel);
  std::shared_ptr<Registered> identify(platform::Channel channel);
  bool holdPending(const std::shared_ptr<Registered>& entry);
  std::optional<std::uint32_t> greet(Registered& entry);
  bool holdsAddress(Registered& entry);
  bool enter(const std::shared_ptr<Registered>& entry, std::uint32_t replacing);
  void retire(Registered& replaced, const Registered& entry);
  void follow(Registered& entry);
  void forget(const std::shared_ptr<Registered>& entry);

  // The filter of the address's connections: each to its owner's connector (sendToConnector),
  // waiting for it in the first moments; the rest answered 503 (answerUnserved).
  http::Admission handOver(http::NativeSocket socket, const std::string& remote, bool heard);
  std::optional<http::Admission> sendToConnector(http::NativeSocket socket, platform::UserId owner,
                                                 const std::string& remote, bool heard);
  http::Admission answerUnserved(http::NativeSocket socket, const std::string& user,
                                 const std::string& remote, bool heard);
  // admission, holding one of user's places while the connection waits here; at the cap, the
  // connection answered 503 at once instead and closed. again: the connection holds one of user's
  // places already (see Waiting::Take).
  http::Admission waitOrTurnAway(http::NativeSocket socket, const std::string& user,
                                 const std::string& remote, http::Admission admission,
                                 bool again = false);
  std::shared_ptr<Registered> awaitRegistration(std::unique_lock<std::mutex>& lock,
                                                platform::UserId user);
  // Binding the address and serving it, in turns, until closed.
  Result<> serveListen();
  enum class Bound { kListening, kAgain, kClosed };
  // When the holder of the address was last said, if it was since the router last listened.
  struct HolderNews {
    bool told = false;
    std::chrono::steady_clock::time_point at;
  };
  Result<std::unique_ptr<http::Server>> bind(std::optional<platform::SocketHandle> passed);
  Result<Bound> install(Result<std::unique_ptr<http::Server>> server, bool passed,
                        HolderNews& news);
  Result<bool> serveBound(bool passed, HolderNews& news);
  // Whether the router listens, waiting under lock for its first try at binding if need be.
  bool listening(std::unique_lock<std::mutex>& lock);
  // Asks serveListen to try binding at once and waits for the outcome; true when it listens.
  bool bindNow();
  // The connector of entry, which holds the address, lets it go and the router binds it; false
  // when either failed (the connector told why).
  bool takeAddressFrom(Registered& entry);
  void tellHolder(const Error& why);
  // Answers a client that asked something other than registering: status, or stop-connectors.
  void answer(Registered& entry, const std::string& asked);
  // The status as the user viewer sees it (every row when all).
  Status snapshot(bool all, platform::UserId viewer) const;
  // Tells every registered connector to stop; how many were told.
  std::size_t stopConnectors();
  void reportUnserved();
  void tellStatus();

  Options opts_;
  std::string served_;  // the listen address as connectors compare it
  platform::Endpoint endpoint_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::map<platform::UserId, std::shared_ptr<Registered>> table_;
  std::map<Registered*, std::shared_ptr<Registered>> pending_;  // channels not yet registered
  std::size_t registering_ = 0;  // registration threads that have not ended
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::uint64_t bindTries_ = 0;  // failed tries at binding the address
  bool bindWanted_ = false;      // a connector let go of the address: bind it now
  std::string holder_;           // who holds the address, while the router cannot bind it
  std::chrono::steady_clock::time_point started_;  // Run's start
  std::chrono::system_clock::time_point since_;    // listening since, or else Run's start
  std::uint64_t unservedTotal_ = 0;                // connections answered 503 since the start
  std::uint64_t turnedAwayTotal_ = 0;              // of them, turned away at the cap
  // Connectors that looked for this router and left, their address another (user and process).
  std::set<std::pair<platform::UserId, std::uint32_t>> otherAddress_;
  bool countsChanged_ = false;  // the status line is behind the counts
  std::size_t awaiting_ = 0;    // connections waiting for a registration
  Unserved unserved_;
  std::condition_variable unservedDue_;  // a count began, or the router closed
  Waiting waiting_;
  Unserved crowded_{kCrowdedPeriod};  // turned away at the cap; told at most once a period
  std::mutex telling_;                // one status at a time, in order; taken before mu_
};

}  // namespace rw::router
