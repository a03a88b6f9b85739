#include "server/form.h"

#include <optional>

#include "text/percent.h"

namespace rw::server {
namespace {

// The decoded form of one key or value, or nullopt for a malformed "%" escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  if (!text::AppendPercentDecoded(out, s, text::Plus::Space)) return std::nullopt;
  return out;
}

bool isFormMediaType(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view want = "application/x-www-form-urlencoded";
  if (type.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

}  // namespace

void ParseURLEncoded(std::string_view text, Form& form) {
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = unescape(rawKey);
    auto value = unescape(rawValue);
    if (!key || !value) continue;
    form[std::move(*key)].push_back(std::move(*value));
  }
}

Form ParseForm(const http::Request& req) {
  Form form;
  const std::string& m = req.method;
  if ((m == "POST" || m == "PUT" || m == "PATCH") && !req.body_too_large &&
      isFormMediaType(req.Header("Content-Type"))) {
    ParseURLEncoded(req.body, form);
  }
  ParseURLEncoded(req.query, form);
  return form;
}

std::string_view FirstValue(const Form& form, const std::string& key) {
  auto it = form.find(key);
  if (it == form.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace rw::server
