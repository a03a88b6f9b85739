// SHA-256 and HMAC-SHA-256 (FIPS 180-4, RFC 2104), for proofs that a peer knows a secret without
// the secret being sent. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace rw::digest {

using Sum = std::array<std::uint8_t, 32>;

Sum SHA256(std::string_view data);
Sum HMACSHA256(std::string_view key, std::string_view message);

// The sum as 64 lowercase hexadecimal digits.
std::string Hex(const Sum& sum);

// Whether a and b are equal, taking the same time wherever they differ.
bool EqualConstantTime(std::string_view a, std::string_view b);

}  // namespace rw::digest
