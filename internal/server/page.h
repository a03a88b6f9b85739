// The configuration page, one self-contained HTML file built into the program at build time.
#pragma once

#include <string_view>

namespace rw::server {

// The page file's bytes, unchanged.
std::string_view PageHTML();

// The page's Content-Security-Policy: its own inline script and style (by hash) and requests to
// its own origin, nothing else, and no framing.
std::string_view PagePolicy();

}  // namespace rw::server
