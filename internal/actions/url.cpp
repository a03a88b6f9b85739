// The "url" action: opens a URL, after placeholder expansion, with the desktop's default handler.
// The caller's values are percent-encoded, so that whatever a caller puts in a name or number reads
// back as that one value and can never add, end or cut short a part of the URL.
#include "actions/actions.h"
#include "platform/process.h"
#include "text/text.h"

namespace rw::actions {

Result<std::string> runURL(call::Call call, config::ActionConfig action) {
  if (action.URL.empty()) {
    return Fail(Error("url action " + text::Quote(action.Name) + ": empty url").As("empty_url"));
  }
  // "-" is one of the characters that encoding leaves as it is: the opener would take it for an
  // option, behind the template's own white space too if it trims. ("/", white space and other
  // dashes are encoded.)
  if (Leading lead = leadingFromCall(action.URL, call, Values::URLEncoded); lead.first == '-') {
    return Fail(Error("url action " + text::Quote(action.Name) + ": the URL would begin with " +
                      text::Quote(lead.text) + " from the call's values; not opened")
                    .As("option_from_caller", {{"element", "url"}, {"text", lead.text}}));
  }
  std::string url = Expand(action.URL, call, Values::URLEncoded);
  if (auto opened = platform::OpenURL(url); !opened) {
    // The opener's own kind (it could not be started) says more than that the URL was not opened.
    if (opened.error().kind.empty()) return Fail(std::move(opened.error()).As("open_failed"));
    return std::unexpected(std::move(opened.error()));
  }
  return url;
}

namespace {
const bool registered = (Register("url", runURL), true);
}  // namespace

}  // namespace rw::actions
