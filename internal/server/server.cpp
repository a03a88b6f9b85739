#include "server/server.h"

#include <mutex>
#include <utility>

#include "actions/actions.h"
#include "call/call.h"
#include "digest/digest.h"
#include "json/json.h"
#include "log/log.h"
#include "server/form.h"
#include "server/guard.h"
#include "server/page.h"
#include "server/proof.h"
#include "server/reply.h"
#include "server/routes.h"
#include "text/text.h"

namespace rw::server {
namespace {

const json::Fields<ConfigUpdate>& updateFields() {
  static const json::Fields<ConfigUpdate> fields{
      json::RecordList("actions", &ConfigUpdate::Actions, config::ActionFields()),
      json::Text("default_country", &ConfigUpdate::DefaultCountry),
  };
  return fields;
}

const json::Fields<call::Call>& callFields() {
  static const json::Fields<call::Call> fields{
      json::Text("number", &call::Call::Number),
      json::Text("name", &call::Call::Name),
      json::Text("direction", &call::Call::Direction),
      json::Text("state", &call::Call::State),
  };
  return fields;
}

// Reads the request body, unless it was cut off at the size cap, with read.
template <class R>
Result<R> readBody(const http::Request& req, Result<R> (*read)(std::string_view)) {
  if (req.body_too_large) {
    return Fail(
        Error("request body too large: more than " + std::to_string(http::kMaxBody) + " bytes")
            .As("too_large"));
  }
  auto r = read(req.body);
  if (!r) return Fail(std::move(r.error()).As("bad_json"));
  return r;
}

// Whether an "If-Match" header's value (a list of entity tags, or "*") names etag: a weak tag
// never does.
bool IfMatch(std::string_view header, std::string_view etag) {
  if (text::TrimSpace(header) == "*") return true;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    if (text::TrimSpace(header.substr(0, comma)) == etag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// Whether a browser says that a page made the request: "Sec-Fetch-Site" present and other than
// "none", or "Sec-Fetch-Mode" "navigate".
bool fromBrowserPage(const http::Request& req) {
  const std::string_view site = req.Header("Sec-Fetch-Site");
  return (!site.empty() && site != "none") || req.Header("Sec-Fetch-Mode") == "navigate";
}

// value when it is not empty, else fallback.
std::string orDefault(std::string_view value, std::string_view fallback) {
  return std::string(value.empty() ? fallback : value);
}

// The call of a report's form: the first values of "number", "name", "direction" and "state", the
// last two "inbound" and "ringing" when empty.
call::Call reportedCall(const ReportForm& form) {
  return {std::string(FirstValue(form, "number")), std::string(FirstValue(form, "name")),
          orDefault(FirstValue(form, "direction"), "inbound"),
          orDefault(FirstValue(form, "state"), "ringing")};
}

// Whether method is one of a list of methods ("GET, POST").
bool allows(std::string_view methods, std::string_view method) {
  while (!methods.empty()) {
    const std::size_t comma = methods.find(',');
    if (text::TrimSpace(methods.substr(0, comma)) == method) return true;
    if (comma == std::string_view::npos) break;
    methods.remove_prefix(comma + 1);
  }
  return false;
}

// {"key": the secret}, the answer to a login code.
std::string keyReply(std::string_view secret) {
  struct Key {
    std::string key;
  };
  static const json::Fields<Key> fields{json::Text("key", &Key::key)};
  return json::Write(Key{std::string(secret)}, fields, false);
}

// The configuration as the reply's JSON.
void writeConfig(http::Response& w, const config::Config& cfg) {
  w.Set("ETag", ETag(cfg));
  WriteJSON(w, config::ToJSON(cfg, config::Layout::kCompact));
}

// What GET "/api/status" says, as its table of fields writes it: null for what there is none of.
struct Moment {
  std::string time, origin;
};
struct Status {
  std::string version, listen, configPath, logPath, started;
  std::optional<Moment> lastHello, lastReport;
};

const json::Fields<Status>& statusFields() {
  static const json::Fields<Moment> hello{json::Text("time", &Moment::time),
                                          json::Text("origin", &Moment::origin)};
  static const json::Fields<Moment> report{json::Text("time", &Moment::time)};
  static const json::Fields<Status> fields{
      json::Text("version", &Status::version),
      json::Text("listen", &Status::listen),
      json::Text("config_path", &Status::configPath),
      json::Text("log_path", &Status::logPath, json::Empty::kNull),
      json::Text("started", &Status::started),
      json::Record("last_hello", &Status::lastHello, hello),
      json::Record("last_report", &Status::lastReport, report),
  };
  return fields;
}

}  // namespace

// The API as it reads: each route's path, the methods it takes, who may reach it, and what
// answers. The guard comes first: a request that may not reach the route learns nothing of it.
const Server::Route Server::kRoutes[] = {
    {"/", "", Guard::kNone, &Server::handleIndex},
    {"/hello", "", Guard::kNone, &Server::handleHello},
    {"/call", "", Guard::kNone, &Server::handleCall},
    {"/api/config", "GET, POST", Guard::kKey, &Server::handleConfig},
    {"/api/test", "POST", Guard::kKey, &Server::handleTest},
    {"/api/calls", "GET", Guard::kKey, &Server::handleCalls},
    {"/api/status", "GET", Guard::kKey, &Server::handleStatus},
    // No key: the answer proves that this server holds it, without showing it.
    {"/api/prove", "GET", Guard::kLocal, &Server::handleProve},
    {"/api/login-code", "POST", Guard::kKey, &Server::handleLoginCode},
    // No key: the code stands for it.
    {"/api/login", "POST", Guard::kLocal, &Server::handleLogin},
};

Result<ConfigUpdate> ReadUpdateBody(std::string_view body) {
  // An imported file saved by a Windows editor.
  if (body.starts_with(config::kBOM))
    return json::ReadPrefix(config::BlankBOM(body), updateFields());
  return json::ReadPrefix(body, updateFields());
}

Result<call::Call> ReadCallBody(std::string_view body) {
  return json::ReadPrefix(body, callFields());
}

Server::Server(config::Config cfg, std::string path, About about)
    : cfg_(std::make_shared<const config::Config>(std::move(cfg))),
      path_(std::move(path)),
      about_(std::move(about)) {}

std::string ETag(const config::Config& cfg) {
  const std::string compact = config::ToJSON(cfg, config::Layout::kCompact);
  return "\"" + digest::Hex(digest::SHA256(compact)).substr(0, 32) + "\"";
}

http::Handler Server::Handler() {
  auto routes = std::make_shared<Routes>();
  for (const Route& route : kRoutes) {
    routes->Handle(
        std::string(route.path),
        [this, &route](const http::Request& r, http::Response& w) { serve(route, r, w); });
  }
  return [routes](const http::Request& r, http::Response& w) {
    // Whatever clients send, the log grows at a bounded rate; the routes say which budget a
    // request's lines come from.
    log::RequestLines lines;
    // No reply of this server may be shown inside another page: a framed page's clicks would be
    // the other page's. The page's own reply widens the policy for itself (handleIndex).
    w.Set("X-Frame-Options", "DENY");
    w.Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    // The API's replies hold the secret and callers' numbers: no browser may keep them on disk.
    if (r.path.starts_with("/api/")) w.Set("Cache-Control", "no-store");
    routes->ServeHTTP(r, w);
  };
}

void Server::serve(const Route& route, const http::Request& req, http::Response& w) {
  if (route.guard != Guard::kNone && !apiAllowed(req, w)) return;
  if (route.guard == Guard::kKey && !keyAccepted(req, w)) return;
  if (!route.methods.empty() && !allows(route.methods, req.method)) {
    return Refuse(w, 405, "method_not_allowed", "method not allowed");
  }
  (this->*route.handle)(req, w);
}

std::shared_ptr<const config::Config> Server::snapshot() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

void Server::handleHello(const http::Request& req, http::Response& w) {
  w.Set("Access-Control-Allow-Origin", "*");
  if (req.method == "OPTIONS") {
    w.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.status = 204;
    return;
  }
  log::Info("plugin handshake (hello)",
            {{"remote", log::Cut{req.remote}}, {"origin", log::Cut{req.Header("Origin")}}});
  {
    std::lock_guard lock(seenMu_);
    seen_.hello = std::chrono::system_clock::now();
    seen_.helloOrigin = text::Bounded(req.Header("Origin"), History::kMaxText);
  }
  w.status = 204;
}

bool Server::originAllowed(std::string_view origin) {
  if (origin.empty()) return true;
  auto current = snapshot();
  if (current->AllowedOrigins.empty()) {
    log::Warn("accepting /call from unverified origin; set allowed_origins to lock down",
              {{"origin", log::Cut{origin}}});
    return true;
  }
  for (const auto& entry : current->AllowedOrigins) {
    if (text::EqualFold(text::TrimSpace(entry), origin)) return true;
  }
  return false;
}

bool Server::reportAllowed(const http::Request& req, std::string_view origin) {
  // A browser sends no Origin with a top-level navigation, but tells where it comes from.
  if (origin.empty() && fromBrowserPage(req)) return snapshot()->AllowedOrigins.empty();
  return originAllowed(origin);
}

void Server::handleCall(const http::Request& req, http::Response& w) {
  w.Set("Access-Control-Allow-Origin", "*");
  if (req.method == "OPTIONS") {
    w.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.Set("Access-Control-Allow-Headers", "Content-Type");
    w.status = 204;
    return;
  }
  const auto now = std::chrono::system_clock::now();
  {
    std::lock_guard lock(seenMu_);
    seen_.report = now;
  }
  // The report's own lines go out together, before any action starts.
  log::Hold hold;
  const std::string_view origin = req.Header("Origin");
  // An accepted report's lines, its actions' outcomes among them, have a budget of their own; a
  // refused one logs nothing before it is known to be refused.
  log::LinesAs(log::Budget::kReport);
  if (!reportAllowed(req, origin)) {
    log::LinesAs(log::Budget::kRefused);
    log::Warn("rejected /call: origin not allowed",
              {{"origin", log::Cut{origin}}, {"remote", log::Cut{req.remote}}});
    Refuse(w, 403, "forbidden", "forbidden");
    hold.Release();
    // The record shows what the refused report carried, so that a wrong allow-list shows.
    history_.Add(History::Begin(now, reportedCall(ParseReport(req)), origin, "plugin", "rejected"));
    return;
  }
  const ReportForm form = ParseReport(req);
  auto current = snapshot();
  call::Call c = reportedCall(form);
  log::Info("call received", {{"fields", log::Caller{log::CutMap{&form.listed, form.more}}},
                              {"origin", log::Cut{origin}}});
  hold.Release();
  dispatchAndRecord(now, std::move(c), origin, "plugin", *current);
  w.status = 204;
}

void Server::dispatchAndRecord(std::chrono::system_clock::time_point now, call::Call c,
                               std::string_view origin, std::string_view source,
                               const config::Config& current) {
  History::Entry entry = History::Begin(now, c, origin, source, "dispatched");
  if (current.Actions) {
    // The threads that wait for the programs write into the entry's own record of ends, which
    // outlives whichever of them and the entry goes last.
    const auto ends = entry.ends;
    History::SetActions(
        entry, actions::Dispatch(std::move(c), *current.Actions,
                                 [ends](std::size_t i, platform::Exit e) { ends->Set(i, e); }));
  }
  history_.Add(std::move(entry));
}

bool Server::apiAllowed(const http::Request& req, http::Response& w) {
  const std::string_view host = req.Header("Host");
  if (!HostAllowed(host, snapshot()->Listen)) {
    log::LinesAs(log::Budget::kRefused);
    log::Warn("rejected /api request: host not allowed",
              {{"host", log::Cut{host}}, {"remote", log::Cut{req.remote}}});
    Refuse(w, 403, "forbidden", "forbidden");
    return false;
  }
  const std::string_view site = req.Header("Sec-Fetch-Site");
  const std::string_view origin = req.Header("Origin");
  if (!SameSite(site, req.HasHeader("Origin"), origin, host)) {
    log::LinesAs(log::Budget::kRefused);
    log::Warn("rejected /api request: cross-site", {{"origin", log::Cut{origin}},
                                                    {"sec_fetch_site", log::Cut{site}},
                                                    {"remote", log::Cut{req.remote}}});
    Refuse(w, 403, "forbidden", "forbidden");
    return false;
  }
  return true;
}

bool Server::keyAccepted(const http::Request& req, http::Response& w) {
  if (KeyMatches(req.Header("Authorization"), snapshot()->Secret)) return true;
  // Nothing of what was presented is written down: a near miss would help the next guess.
  log::LinesAs(log::Budget::kRefused);
  log::Warn("rejected /api request: missing or wrong key",
            {{"path", log::Cut{req.path}}, {"remote", log::Cut{req.remote}}});
  w.Set("WWW-Authenticate", "Bearer");
  Refuse(w, 401, "unauthorized", "unauthorized");
  return false;
}

void Server::handleConfig(const http::Request& req, http::Response& w) {
  if (req.method == "GET") return writeConfig(w, *snapshot());

  auto update = readBody(req, ReadUpdateBody);
  if (!update) return Refuse(w, 400, update.error(), "bad_json");

  std::shared_ptr<const config::Config> installed;
  Result<> saved;
  {
    std::unique_lock lock(mu_);
    // An update made from what was read before another one was saved would undo that one.
    if (req.HasHeader("If-Match")) {
      if (std::string current = ETag(*cfg_); !IfMatch(req.Header("If-Match"), current)) {
        lock.unlock();
        w.Set("ETag", current);
        return Refuse(w, 412, "changed",
                      "precondition failed: the configuration has changed since it was read; "
                      "load it again");
      }
    }
    auto next = std::make_shared<config::Config>(*cfg_);
    next->Actions = std::move(update->Actions);
    next->DefaultCountry = update->DefaultCountry;
    cfg_ = installed = std::move(next);
    saved = config::Save(path_, *installed);
  }
  // A failed save leaves the new configuration running; only the file and the default country
  // keep their old values.
  if (!saved) {
    const bool denied = saved.error().code == std::errc::permission_denied;
    return Refuse(w, 500, denied ? "config_denied" : "save_failed", saved.error().message);
  }

  actions::SetDefaultCountry(installed->DefaultCountry);
  log::Info("config saved",
            {{"actions", installed->Actions ? installed->Actions->size() : std::size_t{0}},
             {"default_country", log::Cut{installed->DefaultCountry}}});
  writeConfig(w, *installed);
}

void Server::handleTest(const http::Request& req, http::Response& w) {
  const auto now = std::chrono::system_clock::now();
  auto c = readBody(req, ReadCallBody);
  if (!c) return Refuse(w, 400, c.error(), "bad_json");
  c->Direction = orDefault(c->Direction, "inbound");
  c->State = orDefault(c->State, "ringing");
  dispatchAndRecord(now, std::move(*c), req.Header("Origin"), "test", *snapshot());
  w.status = 204;
}

void Server::handleCalls(const http::Request&, http::Response& w) {
  WriteJSON(w, history_.JSON());
}

void Server::handleStatus(const http::Request&, http::Response& w) {
  Seen seen;
  {
    std::lock_guard lock(seenMu_);
    seen = seen_;
  }
  Status status{.version = about_.version,
                .listen = snapshot()->Listen,
                .configPath = path_,
                .logPath = about_.logPath,
                .started = FormatUTC(about_.started)};
  if (seen.hello) status.lastHello = Moment{FormatUTC(*seen.hello), seen.helloOrigin};
  if (seen.report) status.lastReport = Moment{FormatUTC(*seen.report), {}};
  WriteJSON(w, json::Write(status, statusFields(), false));
}

void Server::handleProve(const http::Request& req, http::Response& w) {
  Form query;
  ParseURLEncoded(req.query, query);
  const std::string_view challenge = FirstValue(query, "challenge");
  if (!IsChallenge(challenge)) {
    return Refuse(w, 400, "bad_challenge", "challenge: 64 lowercase hexadecimal digits expected");
  }
  WriteJSON(w, ProofReply(Proof(snapshot()->Secret, challenge, req.local)));
}

void Server::handleLoginCode(const http::Request&, http::Response& w) {
  auto code = logins_.Issue();
  if (!code) return Refuse(w, 500, code.error(), "internal");
  WriteJSON(w, LoginCodeReply(*code));
}

void Server::handleLogin(const http::Request& req, http::Response& w) {
  Form form;
  if (!req.body_too_large) ParseURLEncoded(req.body, form);
  if (!logins_.Redeem(FirstValue(form, "code"))) {
    // Nothing of what was presented is written down, as for a key.
    log::LinesAs(log::Budget::kRefused);
    log::Warn("rejected /api/login: unknown, used or expired code",
              {{"remote", log::Cut{req.remote}}});
    return Refuse(w, 403, "login_refused",
                  "forbidden: this login code is unknown, used or expired");
  }
  WriteJSON(w, keyReply(snapshot()->Secret));
}

void Server::handleIndex(const http::Request& req, http::Response& w) {
  if (req.path != "/") return Refuse(w, 404, "not_found", "404 page not found");
  w.status = 200;
  w.Set("Content-Type", "text/html; charset=utf-8");
  w.Set("Content-Security-Policy", PagePolicy());
  w.body = PageHTML();
}

}  // namespace rw::server
