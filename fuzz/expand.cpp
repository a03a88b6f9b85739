// Placeholder expansion (actions::Expand), with values verbatim and URL-encoded. Properties:
// - exactly the tokens "{number}", "{name}" and "{e164}" are replaced, by the number, the name and
//   the number's international form, and every other byte of the template is copied (checked
//   against an expansion written here from that rule);
// - inserted values are never scanned again: "{name}" alone gives the name whatever it holds,
//   verbatim, or URL-encoded: only the unreserved characters A-Z a-z 0-9 - . _ ~ and "%" with two
//   upper-case hexadecimal digits for any other byte, decoding back to the value's bytes;
// - expanding two texts joined gives the two expansions joined, unless a token straddles the join.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>

#include "actions/actions.h"
#include "fuzz.h"

namespace {

using rw::actions::Expand;
using rw::actions::Values;
using rw::fuzz::Show;

constexpr std::string_view kTokens[] = {"{number}", "{name}", "{e164}"};

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int upperHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that a URL-encoded value stands for; nothing when it holds anything but unreserved
// characters and "%XX" escapes of bytes that are not unreserved themselves.
std::optional<std::string> decode(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (unreserved(encoded[i])) {
      out += encoded[i];
      continue;
    }
    if (encoded[i] != '%' || encoded.size() - i < 3) return std::nullopt;
    const int hi = upperHex(encoded[i + 1]), lo = upperHex(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char byte = static_cast<char>(hi * 16 + lo);
    if (unreserved(byte)) return std::nullopt;
    out += byte;
    i += 2;
  }
  return out;
}

std::string reference(std::string_view tmpl, const std::string (&values)[3]) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t brace = tmpl.find('{', from);
    if (brace == std::string_view::npos) return out.append(tmpl.substr(from));
    out.append(tmpl.substr(from, brace - from));
    from = brace + 1;
    bool replaced = false;
    for (int t = 0; t < 3 && !replaced; ++t) {
      if (tmpl.compare(brace, kTokens[t].size(), kTokens[t]) == 0) {
        out.append(values[t]);
        from = brace + kTokens[t].size();
        replaced = true;
      }
    }
    if (!replaced) out += '{';
  }
}

bool straddles(std::string_view a, std::string_view b) {
  for (auto token : kTokens) {
    for (std::size_t j = 1; j < token.size(); ++j) {
      if (a.ends_with(token.substr(0, j)) && b.starts_with(token.substr(j))) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  rw::actions::SetDefaultCountry(in.ConsumeBool() ? "33" : "");
  const Values mode = in.ConsumeBool() ? Values::URLEncoded : Values::Verbatim;
  rw::call::Call c;
  c.Number = in.ConsumeRandomLengthString(32);
  c.Name = in.ConsumeRandomLengthString(32);
  const std::string a = in.ConsumeRandomLengthString(256);
  const std::string b = in.ConsumeRemainingBytesAsString();
  const std::string e164 = rw::actions::toE164(c.Number);
  const std::string whole = a + b;
  const std::string call = std::string(mode == Values::URLEncoded ? " URL-encoded" : "") +
                           " for number " + Show(c.Number) + " name " + Show(c.Name);

  const std::string originals[3] = {c.Number, c.Name, e164};
  std::string values[3];
  for (int t = 0; t < 3; ++t) {
    values[t] = Expand(kTokens[t], c, mode);
    if (mode == Values::Verbatim) {
      CHECK(values[t] == originals[t], Show(kTokens[t]) + " gave " + Show(values[t]) + call);
    } else {
      CHECK(decode(values[t]) == originals[t],
            Show(kTokens[t]) + " gave " + Show(values[t]) + call);
    }
  }
  const std::string got = Expand(whole, c, mode);
  CHECK(got == reference(whole, values), Show(whole) + " gave " + Show(got) + call);
  if (!straddles(a, b)) {
    CHECK(got == Expand(a, c, mode) + Expand(b, c, mode), Show(a) + " + " + Show(b) + call);
  }
  CHECK(Expand("{{name}}", c, mode) == "{" + values[1] + "}", call);
  return 0;
}
