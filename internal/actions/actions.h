// Call actions: the runner registry, matching a call against the configured actions, dispatch,
// placeholder expansion and the international form of numbers.
//
// The registry is filled during static initialisation (the "exec" and "url" runners register
// themselves) and only read afterwards, so lookups take no lock. Dispatch runs on the thread of
// each request, several at once; the default country is replaced as a whole, so a concurrent
// expansion sees either the old or the new code.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "call/call.h"
#include "config/config.h"
#include "errors/error.h"

namespace rw::actions {

// Performs one kind of action for a call; returns an error, or success once the work has started.
using Runner = std::function<Result<>(call::Call, config::ActionConfig)>;

// Stores runner under the type name, replacing an earlier entry. Static initialisation only.
void Register(std::string type, Runner runner);
// The registered type names, each once, in no defined order.
std::vector<std::string> Types();

// Runs every action whose triggers accept the call, in list order, on the calling thread, and logs
// the outcome of each. A failing or unknown action never stops the others.
void Dispatch(call::Call call, const std::vector<config::ActionConfig>& actions);

// How Expand writes the values it inserts.
enum class Values {
  Verbatim,    // as they are: program paths, arguments and folders go to the program as a list
  URLEncoded,  // every byte other than A-Z a-z 0-9 - . _ ~ as %XX (upper-case hexadecimal)
};

// template with "{number}", "{name}" and "{e164}" replaced in one pass; inserted values are not
// scanned again, and the template's own text is copied unchanged.
std::string Expand(std::string_view tmpl, const call::Call& call, Values values = Values::Verbatim);

// Sets the process-wide default country code: trimmed, one leading "+" removed; empty clears it.
void SetDefaultCountry(std::string_view code);

// The runners of the two action types, and the desktop's URL opener.
Result<> runExec(call::Call call, config::ActionConfig action);
Result<> runURL(call::Call call, config::ActionConfig action);
Result<> OpenURL(const std::string& url);

// Internal to the module; declared here for its tests.
bool matches(const call::Call& call, const config::ActionConfig& action);
bool inOrEmpty(const std::vector<std::string>& list, std::string_view value);
std::string toE164(std::string_view number);

}  // namespace rw::actions
