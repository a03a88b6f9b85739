// Percent-encoding as URLs and url-encoded forms write it. Pure functions; any thread may call
// them.
#pragma once

#include <string>
#include <string_view>

namespace rw::text {

// What "+" stands for: itself in a path, a space in a url-encoded form.
enum class Plus { Keep, Space };

// Appends the decoded form of s to out: "%" followed by two hexadecimal digits stands for that
// byte, every other byte for itself (but see plus). Returns false when a "%" is not followed by two
// hexadecimal digits; out then holds what was decoded before it.
bool AppendPercentDecoded(std::string& out, std::string_view s, Plus plus);

// Appends s with every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) written as "%" and two
// upper-case hexadecimal digits, byte by byte, so that bytes that are not valid UTF-8 are encoded
// as they stand. What comes out is safe anywhere in a URL: a query value, a fragment. The bytes of
// keep are written as they are too (a path keeps its "/").
void AppendPercentEncoded(std::string& out, std::string_view s, std::string_view keep = {});

}  // namespace rw::text
