// Placeholder expansion (actions::Expand). Properties:
// - exactly the tokens "{number}", "{name}" and "{e164}" are replaced, by the number, the name and
//   the number's international form, and every other byte is copied (checked against an expansion
//   written here from that rule);
// - inserted values are never scanned again: "{name}" alone gives the name whatever it holds;
// - expanding two texts joined gives the two expansions joined, unless a token straddles the join.
#include <fuzzer/FuzzedDataProvider.h>

#include "actions/actions.h"
#include "fuzz.h"

namespace {

using rw::actions::Expand;
using rw::fuzz::Show;

constexpr std::string_view kTokens[] = {"{number}", "{name}", "{e164}"};

std::string reference(std::string_view tmpl, const rw::call::Call& c, const std::string& e164) {
  const std::string_view values[] = {c.Number, c.Name, e164};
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
  rw::call::Call c;
  c.Number = in.ConsumeRandomLengthString(32);
  c.Name = in.ConsumeRandomLengthString(32);
  const std::string a = in.ConsumeRandomLengthString(256);
  const std::string b = in.ConsumeRemainingBytesAsString();
  const std::string e164 = rw::actions::toE164(c.Number);
  const std::string whole = a + b;
  const std::string call = " for number " + Show(c.Number) + " name " + Show(c.Name);

  const std::string got = Expand(whole, c);
  CHECK(got == reference(whole, c, e164), Show(whole) + " gave " + Show(got) + call);
  if (!straddles(a, b)) {
    CHECK(got == Expand(a, c) + Expand(b, c), Show(a) + " + " + Show(b) + call);
  }
  CHECK(Expand("{name}", c) == c.Name, call);
  CHECK(Expand("{number}", c) == c.Number, call);
  CHECK(Expand("{e164}", c) == e164, call);
  CHECK(Expand("{{name}}", c) == "{" + c.Name + "}", call);
  return 0;
}
