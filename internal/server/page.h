// The configuration page: one self-contained HTML document, joined at build time from its parts in
// page/ (page.cmake) and built into the program. Constant data; any thread may read it.
#pragma once

#include <string_view>

namespace rw::server {

// The document's bytes, as joined.
std::string_view PageHTML();

// The page's Content-Security-Policy: its own inline script and style (by hash) and requests to
// its own origin, nothing else, and no framing.
std::string_view PagePolicy();

}  // namespace rw::server
