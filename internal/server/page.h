// The configuration page, one self-contained HTML file built into the program at build time.
#pragma once

#include <string_view>

namespace rw::server {

// The page file's bytes, unchanged.
std::string_view PageHTML();

}  // namespace rw::server
