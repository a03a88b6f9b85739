// The bodies of the configuration API: the update of POST "/api/config" and the simulated call of
// POST "/api/test", each one JSON value read from the start of the body. Properties:
// - an empty or all-blank body fails with "EOF";
// - once a prefix of the body has been read, every longer prefix (and so the whole body, and the
//   body with anything appended) reads as the same record: what follows the value is ignored;
// - a shorter prefix of an accepted body that holds more than blanks is a value cut short and fails
//   with "unexpected EOF";
// - an accepted update, installed and written as the API's reply, reads back with the same actions
//   and default country.
#include "config/config.h"
#include "fuzz.h"
#include "server/server.h"

namespace {

using rw::fuzz::Show;

bool same(const rw::server::ConfigUpdate& a, const rw::server::ConfigUpdate& b) {
  return a.Actions == b.Actions && a.DefaultCountry == b.DefaultCountry;
}
bool same(const rw::call::Call& a, const rw::call::Call& b) {
  return a.Number == b.Number && a.Name == b.Name && a.Direction == b.Direction &&
         a.State == b.State;
}

// marked: the reader takes one leading byte-order mark as blanks (an imported file saved by a
// Windows editor); a part of one is no mark, and an error.
template <class Read>
void checkPrefixes(std::string_view body, Read read, const char* what, bool marked = false) {
  auto full = read(body);
  const bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank) {
    CHECK(!full && full.error().message == "EOF", what + Show(body));
    return;
  }
  if (!full) {
    CHECK(!full.error().message.empty(), Show(body));
    return;
  }
  for (std::string_view junk :
       {std::string_view("x"), std::string_view("}"), std::string_view("\""),
        std::string_view("{\"number\":1}"), std::string_view("\xff"), std::string_view(" "),
        std::string_view("\0", 1)}) {
    const std::string longer = std::string(body) + std::string(junk);
    auto again = read(longer);
    CHECK(again && same(*again, *full), what + Show(longer));
  }
  // The shortest prefix that reads: every shorter one is cut short, every longer one reads the
  // same. Sizes are small enough for a scan of every prefix.
  marked = marked && body.starts_with(rw::config::kBOM);
  const std::size_t mark = marked ? rw::config::kBOM.size() : 0;
  const std::size_t begin = body.find_first_not_of(" \t\r\n", mark);
  bool read_once = false;
  for (std::size_t k = 0; k < body.size() && k < 512; ++k) {
    auto got = read(body.substr(0, k));
    if (k > 0 && k < mark) {
      CHECK(!got, what + Show(body.substr(0, k)) + " read");
      continue;
    }
    if (read_once) {
      CHECK(got && same(*got, *full), what + Show(body.substr(0, k)) + " of " + Show(body));
    } else if (got) {
      CHECK(same(*got, *full), what + Show(body.substr(0, k)) + " of " + Show(body));
      read_once = true;
    } else {
      const std::string want = k <= begin ? "EOF" : "unexpected EOF";
      CHECK(got.error().message == want,
            what + Show(body.substr(0, k)) + " of " + Show(body) + " gave " + got.error().message);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  checkPrefixes(body, rw::server::ReadUpdateBody, "update ", true);
  checkPrefixes(body, rw::server::ReadCallBody, "call ");

  if (auto update = rw::server::ReadUpdateBody(body)) {
    rw::config::Config installed = *rw::config::Default();  // fails only without a random source
    installed.Actions = update->Actions;
    installed.DefaultCountry = update->DefaultCountry;
    const std::string reply = rw::config::ToJSON(installed, rw::config::Layout::kCompact) + "\n";
    auto back = rw::server::ReadUpdateBody(reply);
    CHECK(back && same(*back, *update), Show(body) + " replied as " + Show(reply));
    auto cfg = rw::config::FromJSON(reply);
    CHECK(cfg && *cfg == installed, Show(reply));
  }
  return 0;
}
