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
#include "platform/process.h"

namespace rw::actions {

// Told, on a thread of its own, how a program that a runner started has ended.
using Ended = std::function<void(platform::Exit)>;

// Performs one kind of action for a call; returns an error, or, once the work has started, what
// was started (the URL opened, the command line run), for people to read. A program it leaves
// running is waited for, and ended (when set) told how it ended.
using Runner = std::function<Result<std::string>(call::Call, config::ActionConfig, Ended)>;
// A runner that leaves nothing of its own running to wait for.
using PlainRunner = std::function<Result<std::string>(call::Call, config::ActionConfig)>;

// Stores runner under the type name, replacing an earlier entry. Static initialisation only.
void Register(std::string type, Runner runner);
void Register(std::string type, PlainRunner runner);
// The registered type names, each once, in no defined order.
std::vector<std::string> Types();

// What one matching action did.
struct Outcome {
  enum class Result { kRan, kFailed, kUnknownType };
  const config::ActionConfig* action;  // an element of the list given to Dispatch
  Result result;
  std::string detail;  // kRan: what the runner started; kFailed: the error's text
  // kFailed: the error's kind and the texts it names, as the runner gave them.
  std::string_view kind = {};
  ErrorValues values = {};
};

// Runs every action whose triggers accept the call, in list order, on the calling thread, logs the
// outcome of each and returns them, in the same order. A failing or unknown action never stops the
// others. ended, when set, is told later, from another thread, how each program that an action
// started ended, with the index of that action's outcome; it may come before Dispatch returns.
using EndedAt = std::function<void(std::size_t outcome, platform::Exit)>;
std::vector<Outcome> Dispatch(call::Call call, const std::vector<config::ActionConfig>& actions,
                              const EndedAt& ended = {});

// How Expand writes the values it inserts.
enum class Values {
  Verbatim,    // as they are: program paths, arguments and folders go to the program as a list
  URLEncoded,  // every byte other than A-Z a-z 0-9 - . _ ~ as %XX (upper-case hexadecimal)
};

// template with "{number}", "{name}" and "{e164}" replaced in one pass; inserted values are not
// scanned again, and the template's own text is copied unchanged.
std::string Expand(std::string_view tmpl, const call::Call& call, Values values = Values::Verbatim);

// The first character of Expand(tmpl, call, values) that is not White_Space, when a value of the
// call puts it there (or any of its bytes). A program must never take a caller's "-" or "/" at the
// start of an argument for an option it was not configured with, nor one behind white space or
// written as another dash, which a program that trims its arguments or maps dashes would see.
struct Leading {
  char32_t first = 0;  // 0 when the template's own text puts it there, or every character is space
  std::string text;    // the expansion up to and including that character; empty when first is 0
};
Leading leadingFromCall(std::string_view tmpl, const call::Call& call,
                        Values values = Values::Verbatim);

// Sets the process-wide default country code: trimmed, one leading "+" removed; empty clears it.
void SetDefaultCountry(std::string_view code);

// The runners of the two action types. runExec returns the command
// line it started, written as Windows reads one; runURL the URL it opened. Neither starts anything
// when a caller's value would begin the program path or an argument with "-", "/" or another dash,
// or the URL with "-", even behind white space (an option, or a path of the caller's choosing):
// that is an error naming the element.
Result<std::string> runExec(call::Call call, config::ActionConfig action, Ended ended = {});
Result<std::string> runURL(call::Call call, config::ActionConfig action);

// Internal to the module; declared here for its tests.
bool matches(const call::Call& call, const config::ActionConfig& action);
bool inOrEmpty(const std::vector<std::string>& list, std::string_view value);
std::string toE164(std::string_view number);

}  // namespace rw::actions
