// The international form of a number (actions::toE164) under a default country code. Properties:
// - spaces, full stops, hyphens and parentheses are deleted wherever they stand, so adding them
//   anywhere inside a number, or adding white space around it, changes nothing;
// - a number over digits and those separators gives "", its digits, or "+" and digits: "+" exactly
//   when it begins with "00" or, with a default country, with "0" (and then the code follows it);
// - "00" and "+" as international prefix give the same text; with a default country, a trunk "0"
//   gives the same as "+", the code and the rest;
// - over digits, separators and "+", the result is a fixed point of toE164.
#include <fuzzer/FuzzedDataProvider.h>

#include "actions/actions.h"
#include "fuzz.h"
#include "text/ascii.h"

namespace {

using rw::actions::toE164;
using rw::fuzz::Show;
using rw::text::IsDigit;

bool separator(char c) {
  return c == ' ' || c == '.' || c == '-' || c == '(' || c == ')';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The configured code as typed, and the code it stands for.
  static const std::pair<const char*, const char*> kCountries[] = {
      {"", ""}, {"33", "33"}, {"+33", "33"}, {" 33\t", "33"}, {"\xc2\xa0+1 ", "1"}, {"44", "44"}};
  const auto& [typed, cc] = kCountries[in.ConsumeIntegralInRange<int>(0, 5)];
  rw::actions::SetDefaultCountry(typed);
  const std::string number = in.ConsumeRemainingBytesAsString();
  const std::string got = toE164(number);

  // Blanks around the number, separators inside it.
  for (const char* around : {" ", "\t", "\xc2\xa0", "\xe2\x80\x83", "\r\n"}) {
    const std::string padded = around + number + around;
    CHECK(toE164(padded) == got, Show(padded) + " vs " + Show(number));
  }
  std::string graphic;  // the number's printable ASCII characters, none of them white space
  for (char c : number) {
    if (c > 0x20 && c < 0x7f) graphic += c;
  }
  std::string spread;
  for (std::size_t i = 0; i < graphic.size(); ++i) {
    spread += graphic[i];
    if (static_cast<unsigned char>(graphic[i]) % 3 == 0) spread += " .-()"[i % 5];
  }
  CHECK(toE164(spread) == toE164(graphic), Show(spread) + " vs " + Show(graphic));
  for (char c : got) CHECK(!separator(c), Show(number) + " gave " + Show(got));

  // International prefixes.
  CHECK(toE164("00" + number) == toE164("+" + number), Show(number));
  if (!std::string_view(cc).empty() && !number.empty() && IsDigit(number[0]) && number[0] != '0') {
    CHECK(toE164("0" + number) == toE164("+" + std::string(cc) + number), Show(number));
  }

  // Numbers as people write them.
  std::string phone;
  for (char c : number) {
    if (IsDigit(c) || separator(c)) phone += c;
  }
  std::string digits;
  for (char c : phone) {
    if (IsDigit(c)) digits += c;
  }
  const std::string e = toE164(phone);
  std::string want = digits;
  if (digits.starts_with("00")) {
    want = "+" + digits.substr(2);
  } else if (digits.starts_with('0') && *cc) {
    want = "+" + std::string(cc) + digits.substr(1);
  }
  CHECK(e == want, Show(phone) + " with code " + Show(cc) + " gave " + Show(e));
  CHECK(toE164(e) == e, Show(phone) + " gave " + Show(e));
  std::string withPlus;
  for (char c : number) {
    if (IsDigit(c) || separator(c) || c == '+') withPlus += c;
  }
  const std::string p = toE164(withPlus);
  CHECK(toE164(p) == p, Show(withPlus) + " gave " + Show(p));
  return 0;
}
