// The checks that keep web pages of other sites away from the configuration API: a browser lets
// any page send simple requests to 127.0.0.1, and a site can point its own host name at it. Pure
// functions; any thread.
#pragma once

#include <string_view>

namespace rw::server {

// The host part of a Host header or listen address: without the port, and without the brackets
// of an IPv6 literal.
std::string_view HostOnly(std::string_view hostport);

// Whether the Host header names this machine as only local clients would: a loopback literal
// (127.0.0.0/8, ::1), "localhost", exactly the listen host, or, when listening on every interface,
// any IP literal. A name that some site could make resolve to 127.0.0.1 is refused.
bool HostAllowed(std::string_view hostHeader, std::string_view listen);

// Whether the request is not a cross-site one: a "Sec-Fetch-Site" other than "same-origin" or
// "none" is, and so is an "Origin" other than "http://" followed by the Host header. Requests
// without either header (curl, scripts) pass.
bool SameSite(std::string_view secFetchSite, bool hasOrigin, std::string_view origin,
              std::string_view hostHeader);

// Whether an "Authorization" header value is "Bearer" (any letter case), white space, then exactly
// secret. The comparison takes the same time wherever the first difference lies. An empty secret
// matches nothing.
bool KeyMatches(std::string_view authorization, std::string_view secret);

}  // namespace rw::server
