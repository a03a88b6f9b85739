#include "server/server.h"

#include <mutex>
#include <utility>

#include "actions/actions.h"
#include "call/call.h"
#include "log/log.h"
#include "server/form.h"
#include "server/router.h"
#include "text/text.h"

namespace rw::server {

Server::Server(config::Config c, std::string p)
    : cfg(std::make_shared<const config::Config>(std::move(c))), path(std::move(p)) {}

std::unique_ptr<Server> New(config::Config cfg, std::string path) {
  return std::make_unique<Server>(std::move(cfg), std::move(path));
}

std::string orDefault(std::string_view value, std::string_view fallback) {
  return std::string(value.empty() ? fallback : value);
}

http::Handler Server::Handler() {
  auto router = std::make_shared<Router>();
  router->Handle("/", [this](const http::Request& r, http::Response& w) { handleIndex(r, w); });
  router->Handle("/hello",
                 [this](const http::Request& r, http::Response& w) { handleHello(r, w); });
  router->Handle("/call", [this](const http::Request& r, http::Response& w) { handleCall(r, w); });
  return [router](const http::Request& r, http::Response& w) { router->ServeHTTP(r, w); };
}

std::shared_ptr<const config::Config> Server::snapshot() const {
  std::shared_lock lock(mu);
  return cfg;
}

void Server::handleHello(const http::Request& req, http::Response& w) {
  w.Set("Access-Control-Allow-Origin", "*");
  if (req.method == "OPTIONS") {
    w.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.status = 204;
    return;
  }
  log::Info("plugin handshake (hello)", {{"remote", req.remote}, {"origin", req.Header("Origin")}});
  w.status = 204;
}

bool Server::originAllowed(std::string_view origin) {
  if (origin.empty()) return true;
  auto current = snapshot();
  if (current->AllowedOrigins.empty()) {
    log::Warn("accepting /call from unverified origin; set allowed_origins to lock down",
              {{"origin", origin}});
    return true;
  }
  for (const auto& entry : current->AllowedOrigins) {
    if (text::EqualFold(text::TrimSpace(entry), origin)) return true;
  }
  return false;
}

void Server::handleCall(const http::Request& req, http::Response& w) {
  w.Set("Access-Control-Allow-Origin", "*");
  if (req.method == "OPTIONS") {
    w.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.Set("Access-Control-Allow-Headers", "Content-Type");
    w.status = 204;
    return;
  }
  const std::string_view origin = req.Header("Origin");
  if (!originAllowed(origin)) {
    log::Warn("rejected /call: origin not allowed", {{"origin", origin}, {"remote", req.remote}});
    http::Error(w, 403, "forbidden");
    return;
  }
  const Form form = ParseForm(req);
  auto current = snapshot();
  call::Call c{std::string(FirstValue(form, "number")), std::string(FirstValue(form, "name")),
               orDefault(FirstValue(form, "direction"), "inbound"),
               orDefault(FirstValue(form, "state"), "ringing")};
  log::Info("call received", {{"fields", form}, {"origin", origin}});
  if (current->Actions) actions::Dispatch(std::move(c), *current->Actions);
  w.status = 204;
}

void Server::handleIndex(const http::Request&, http::Response& w) {
  http::Error(w, 404, "404 page not found");
}

}  // namespace rw::server
