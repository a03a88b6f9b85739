// The bridge server: holds the running configuration and the record of recent calls, and answers
// the softphone plugin's handshake ("/hello") and call reports ("/call"), the configuration page's
// API ("/api/config", "/api/test", "/api/calls", "/api/status"), page mode's proof and login
// ("/api/prove", "/api/login-code", "/api/login") and the page itself ("/"). The table of routes
// (server.cpp) says each route's methods, guard and handler.
//
// Handlers run on the HTTP server's connection threads, all at once. The configuration is only
// ever replaced whole, under the exclusive lock; readers take a snapshot, which later updates
// leave unchanged. No lock is held while actions are dispatched or lines are logged.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "call/call.h"
#include "config/config.h"
#include "errors/error.h"
#include "http/http.h"
#include "server/history.h"
#include "server/login.h"

namespace rw::server {

// What GET "/api/status" tells about this connector besides its configuration.
struct About {
  std::string version;
  std::string logPath;  // empty when there is no log file
  std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
};

// Threads: made once, before serving; every member may then be called from any number of
// connection threads at once, and the handlers that Handler returns refer to this server, which
// must outlive them. mu_ guards cfg_: readers hold it shared only to copy the pointer (snapshot),
// and an update holds it exclusive for the If-Match check, the replacement and the save to path_,
// so that saves never overlap and the file follows the order of the replacements. seenMu_ guards
// seen_; history_ locks itself; path_ and about_ never change. Never two locks at once.
class Server {
 public:
  Server(config::Config cfg, std::string path, About about = {});

  // A handler of this server's routes (the table at the top of server.cpp).
  http::Handler Handler();

  // The current configuration, read-only; later updates install other values.
  std::shared_ptr<const config::Config> snapshot() const;

 private:
  // Who may reach a route: anyone; this machine's page or a local tool (apiAllowed); and these
  // only with the key (keyAccepted too).
  enum class Guard { kNone, kLocal, kKey };
  struct Route {
    std::string_view path;
    std::string_view methods;  // those allowed, listed as "GET, POST"; empty: any
    Guard guard;
    void (Server::*handle)(const http::Request&, http::Response&);
  };
  static const Route kRoutes[];

  // The route's guard and methods, then its handler.
  void serve(const Route& route, const http::Request& req, http::Response& w);

  // "/hello", any method: the plugin's handshake, 204.
  void handleHello(const http::Request& req, http::Response& w);
  // "/call", any method: a call report, as a form in the query or the body; 204, or 403 from an
  // origin that is not allowed.
  void handleCall(const http::Request& req, http::Response& w);
  // GET: the configuration, with its ETag. POST: an update (ReadUpdateBody), checked against
  // "If-Match" when it has one, installed and saved.
  void handleConfig(const http::Request& req, http::Response& w);
  // POST: a call (ReadCallBody) dispatched as a test.
  void handleTest(const http::Request& req, http::Response& w);
  // GET: the record of recent calls as JSON, newest first.
  void handleCalls(const http::Request& req, http::Response& w);
  // GET: version, listen address, the paths of the configuration and the log, the start time and
  // the last handshake and report since then, as JSON.
  void handleStatus(const http::Request& req, http::Response& w);
  // "/", and every path no other route takes: the page, or 404.
  void handleIndex(const http::Request& req, http::Response& w);
  // GET "/api/prove?challenge=<64 hexadecimal digits>": {"proof": Proof(secret, challenge, the
  // address the request came in on)}, so that page mode can tell this user's connector from
  // anything else that answers at the address before it hands the page its key.
  void handleProve(const http::Request& req, http::Response& w);
  // POST "/api/login-code", with the key: {"code": a new one-time login code}, which page mode
  // asks for on the connection on which this server proved itself, and puts in the page's
  // address in place of the key.
  void handleLoginCode(const http::Request& req, http::Response& w);
  // POST "/api/login" with the form body code=<login code>: {"key": the secret} once for each
  // code, within LoginCodes::kValidFor of its making; 403 otherwise.
  void handleLogin(const http::Request& req, http::Response& w);

  // Whether a call report from this "Origin" may proceed.
  bool originAllowed(std::string_view origin);
  // Whether the report may proceed: originAllowed, and, while allowed_origins is set, no request
  // that a browser marks as made for a page (a "Sec-Fetch-Site" other than "none", or
  // "Sec-Fetch-Mode: navigate") without an Origin, such as a page sending its tab to /call.
  // Requests without any Sec-Fetch header (the plugin, curl) are judged by their Origin alone.
  bool reportAllowed(const http::Request& req, std::string_view origin);
  // Whether a request to the configuration API comes from this machine's own page or a local
  // tool, and not from another web site (a cross-site request, or a rebound host name). Answers
  // and logs a refusal itself.
  bool apiAllowed(const http::Request& req, http::Response& w);
  // Whether a request to the configuration API carries the configuration's secret as its bearer
  // key. Answers 401 and logs a refusal itself. Called after apiAllowed.
  bool keyAccepted(const http::Request& req, http::Response& w);

  // Runs the call through Dispatch, without any lock, and adds what it did to the record.
  void dispatchAndRecord(std::chrono::system_clock::time_point now, call::Call c,
                         std::string_view origin, std::string_view source,
                         const config::Config& current);

  mutable std::shared_mutex mu_;
  std::shared_ptr<const config::Config> cfg_;  // replaced whole under mu_, exclusive
  const std::string path_;
  const About about_;
  History history_;    // locks itself
  LoginCodes logins_;  // locks itself

  // What the plugin last did, for the status route.
  struct Seen {
    std::optional<std::chrono::system_clock::time_point> hello, report;
    std::string helloOrigin;
  };
  std::mutex seenMu_;
  Seen seen_;
};

// The body of an update: the action list and the default country, nothing else.
struct ConfigUpdate {
  std::optional<std::vector<config::ActionConfig>> Actions;
  std::string DefaultCountry;
};

// The bodies of POST "/api/config" and "/api/test": one JSON value read from the start of body,
// whatever follows it ignored. An empty or all-blank body fails with "EOF", a value cut short with
// "unexpected EOF". An update may begin with a byte-order mark (a file saved by a Windows editor).
Result<ConfigUpdate> ReadUpdateBody(std::string_view body);
Result<call::Call> ReadCallBody(std::string_view body);

// The entity tag of a configuration as GET "/api/config" shows it: a strong validator, the first
// 128 bits of the SHA-256 of its compact JSON form in hexadecimal, quoted.
std::string ETag(const config::Config& cfg);

}  // namespace rw::server
