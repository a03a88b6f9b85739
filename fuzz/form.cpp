// Form fields of a call report. Properties:
// - ParseURLEncoded gives exactly the pairs that the encoding rules give, decoded (checked against
//   a decoder written here from the rules: "&" separates pairs, the first "=" splits a pair, "+" is
//   a space, "%" and two hexadecimal digits a byte; empty pairs, pairs holding ";" and pairs with a
//   broken escape are skipped);
// - parsing a + "&" + b appends b's values after a's;
// - a form written back with every byte escaped parses to itself;
// - ParseForm reads the body only for POST, PUT and PATCH with the url-encoded media type (any
//   letter case, parameters ignored) and within the size cap, and puts its values first.
#include "server/form.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <optional>

#include "fuzz.h"
#include "text/ascii.h"

namespace {

using rw::fuzz::Show;
using rw::server::Form;
using rw::text::HexValue;

std::optional<std::string> decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (s.size() - i >= 3 && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void referenceParse(std::string_view text, Form& form) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = decode(pair.substr(0, eq));
    auto value = decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (key && value) form[*key].push_back(*value);
  }
}

std::string show(const Form& form) {
  std::string out = "{";
  for (const auto& [k, v] : form) out += Show(k) + ": " + Show(v) + ", ";
  return out + "}";
}

Form parse(std::string_view text) {
  Form form;
  rw::server::ParseURLEncoded(text, form);
  return form;
}

// Every key and value escaped byte by byte, pairs in key order.
std::string encodeAll(const Form& form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto esc = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += {'%', kHex[c >> 4], kHex[c & 15]};
    return out;
  };
  std::string out;
  for (const auto& [k, values] : form) {
    for (const auto& v : values) out += (out.empty() ? "" : "&") + esc(k) + "=" + esc(v);
  }
  return out;
}

void append(Form& to, const Form& from) {
  for (const auto& [k, v] : from) to[k].insert(to[k].end(), v.begin(), v.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kMethods[] = {"POST", "PUT", "PATCH", "GET", "post", "HEAD", "DELETE"};
  static const char* const kTypes[] = {
      "application/x-www-form-urlencoded",
      "Application/X-WWW-Form-URLEncoded; charset=UTF-8",
      " application/x-www-form-urlencoded ;q=1",
      "application/x-www-form-urlencoded2",
      "application/json",
      "multipart/form-data; boundary=x",
      "",
  };
  const std::string method = kMethods[in.ConsumeIntegralInRange<int>(0, 6)];
  const int type = in.ConsumeIntegralInRange<int>(0, 6);
  const bool tooLarge = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  const std::string body = in.ConsumeRandomLengthString(4096);
  const std::string query = in.ConsumeRemainingBytesAsString();

  // The pairs, decoded, and nothing else.
  const Form fromQuery = parse(query);
  Form want;
  referenceParse(query, want);
  CHECK(fromQuery == want, Show(query) + " gave " + show(fromQuery) + ", want " + show(want));

  // Pairs of two texts joined by "&" come in order.
  Form joined = parse(body + "&" + query);
  Form both = parse(body);
  append(both, fromQuery);
  CHECK(joined == both, Show(body) + " & " + Show(query) + " gave " + show(joined));

  // What was read, written back escaped, reads back the same.
  const std::string again = encodeAll(fromQuery);
  CHECK(parse(again) == fromQuery, show(fromQuery) + " written as " + Show(again));

  // The request: body first, when the method and the media type call for it.
  rw::http::Request req;
  req.method = method;
  req.query = query;
  if (!tooLarge) req.body = body;
  req.body_too_large = tooLarge;
  if (type != 6) req.headers.emplace_back("content-type", kTypes[type]);
  const bool readsBody =
      (method == "POST" || method == "PUT" || method == "PATCH") && type <= 2 && !tooLarge;
  Form expected = readsBody ? parse(body) : Form{};
  append(expected, fromQuery);
  const Form got = rw::server::ParseForm(req);
  CHECK(got == expected, method + " type " + std::to_string(type) + " body " + Show(body) +
                             " query " + Show(query) + " gave " + show(got));
  return 0;
}
