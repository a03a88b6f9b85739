// The two shapes of the server's replies: a JSON body, and a refusal that carries, besides its
// text for people, a stable code for programs in the header "X-Error-Code", so that a page that
// shows the refusal in words of its own never depends on the wording of the text.
//
// The codes: "unauthorized" (401), "forbidden" (403: the host or origin is not allowed),
// "login_refused" (403: an unknown, used or expired login code), "bad_json" (400: not the JSON
// expected), "too_large" (400), "bad_challenge" (400), "not_found" (404), "method_not_allowed"
// (405), "changed" (412: the configuration changed since it was read), "config_denied" (500: the
// file system refused to save the configuration), "save_failed" (500: any other failed save) and
// "internal" (500).
//
// Pure functions of their arguments: any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "http/http.h"

namespace rw::server {

// Status 200, "Content-Type" "application/json", body and one line feed.
void WriteJSON(http::Response& w, std::string body);

// A plain-text refusal with its code.
void Refuse(http::Response& w, int status, std::string_view code, std::string_view message);
// The refusal of err: its own kind as the code when it has one, else fallback.
void Refuse(http::Response& w, int status, const Error& err, std::string_view fallback);

}  // namespace rw::server
