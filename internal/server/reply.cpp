/*
 * Fills in responses for success and refusal; the overload taking an Error picks the code and
 * hands over to the other, so both kinds of refusal come out alike.
 */
#include "server/reply.h"

#include <utility>

namespace rw::server {

void WriteJSON(http::Response& w, std::string body) {
  w.status = 200;
  w.Set("Content-Type", "application/json");
  w.body = std::move(body);
  w.body += '\n';
}

void Refuse(http::Response& w, int status, std::string_view code, std::string_view message) {
  http::Error(w, status, message);
  w.Set("X-Error-Code", code);
}

void Refuse(http::Response& w, int status, const Error& err, std::string_view fallback) {
  Refuse(w, status, err.kind.empty() ? fallback : err.kind, err.message);
}

}  // namespace rw::server
