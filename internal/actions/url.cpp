// The "url" action: opens a URL, after placeholder expansion, with the desktop's default handler.
#include "actions/actions.h"
#include "platform/process.h"
#include "text/text.h"

namespace rw::actions {

Result<> OpenURL(const std::string& url) {
  return platform::OpenURL(url);
}

Result<> runURL(call::Call call, config::ActionConfig action) {
  if (action.URL.empty()) return Fail("url action " + text::Quote(action.Name) + ": empty url");
  return OpenURL(Expand(action.URL, call));
}

namespace {
const bool registered = (Register("url", runURL), true);
}  // namespace

}  // namespace rw::actions
