#include "server/form.h"

#include "text/ascii.h"
#include "text/percent.h"

namespace rw::server {
namespace {

// Decodes s, into buf when it holds anything to decode; false for a malformed "%" escape.
bool unescape(std::string_view s, std::string& buf, std::string_view& out) {
  if (s.find_first_of("%+") == std::string_view::npos) {
    out = s;
    return true;
  }
  buf.clear();
  if (!text::AppendPercentDecoded(buf, s, text::Plus::Space)) return false;
  out = buf;
  return true;
}

bool isFormMediaType(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view want = "application/x-www-form-urlencoded";
  if (type.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (text::LowerASCII(type[i]) != want[i]) return false;
  }
  return true;
}

}  // namespace

namespace {

// Calls add(key, value) for each usable pair of text, decoded, in order. The views last until add
// returns.
template <class Add>
void eachPair(std::string_view text, Add add) {
  std::string keyBuf, valueBuf;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string_view key, value;
    if (!unescape(rawKey, keyBuf, key) || !unescape(rawValue, valueBuf, value)) continue;
    add(key, value);
  }
}

template <class F>
void parseRequest(const http::Request& req, F& form) {
  const std::string& m = req.method;
  if ((m == "POST" || m == "PUT" || m == "PATCH") && !req.body_too_large &&
      isFormMediaType(req.Header("Content-Type"))) {
    ParseURLEncoded(req.body, form);
  }
  ParseURLEncoded(req.query, form);
}

constexpr std::string_view kCallKeys[] = {"number", "name", "direction", "state"};

}  // namespace

void ReportForm::Add(std::string_view key, std::string_view value) {
  for (std::string_view k : kCallKeys) {
    if (key == k) {
      if (!firsts.contains(key)) firsts.emplace(key, value);
      break;
    }
  }
  if (listedValues < kListed) {
    listed[std::string(key)].emplace_back(value);
    ++listedValues;
    return;
  }
  ++more;
  // Full: the new value takes the place of the one listed last, when it would be listed before
  // it. Values of one key come in order, so a value of the last key or a later one never does.
  auto last = std::prev(listed.end());
  if (key >= last->first) return;
  last->second.pop_back();
  if (last->second.empty()) listed.erase(last);
  listed[std::string(key)].emplace_back(value);
}

void ParseURLEncoded(std::string_view text, Form& form) {
  eachPair(text, [&](std::string_view key, std::string_view value) {
    form[std::string(key)].emplace_back(value);
  });
}

void ParseURLEncoded(std::string_view text, ReportForm& form) {
  eachPair(text, [&](std::string_view key, std::string_view value) { form.Add(key, value); });
}

Form ParseForm(const http::Request& req) {
  Form form;
  parseRequest(req, form);
  return form;
}

ReportForm ParseReport(const http::Request& req) {
  ReportForm form;
  parseRequest(req, form);
  return form;
}

std::string_view FirstValue(const Form& form, const std::string& key) {
  auto it = form.find(key);
  if (it == form.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string_view FirstValue(const ReportForm& form, std::string_view key) {
  auto it = form.firsts.find(key);
  return it == form.firsts.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace rw::server
