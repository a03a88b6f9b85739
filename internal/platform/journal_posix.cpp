// Standard error and systemd: JOURNAL_STREAM holds the device and inode numbers, in decimal, of
// the stream that a unit's output was connected to; a program whose standard error has the same
// numbers writes into the journal. A variable that a child inherited along with a standard error
// of its own (a terminal opened from a unit, a redirection) names another file.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/journal.h"

namespace rw::platform {
namespace {

// Whether text is "<device>:<inode>" of st, both in decimal and nothing else.
bool namesFile(std::string_view text, const struct stat& st) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto number = [](std::string_view digits, unsigned long long& out) {
    const char* end = digits.data() + digits.size();
    const auto [at, ec] = std::from_chars(digits.data(), end, out);
    return !digits.empty() && ec == std::errc() && at == end;
  };
  unsigned long long dev = 0, ino = 0;
  return number(text.substr(0, colon), dev) && number(text.substr(colon + 1), ino) &&
         dev == static_cast<unsigned long long>(st.st_dev) &&
         ino == static_cast<unsigned long long>(st.st_ino);
}

bool set(const char* value) {
  return value != nullptr && *value != '\0';
}

}  // namespace

bool StderrKeptByServiceManager() {
  struct stat st {};
  if (const char* stream = std::getenv("JOURNAL_STREAM");
      set(stream) && ::fstat(STDERR_FILENO, &st) == 0 && namesFile(stream, st)) {
    return true;
  }
  // Under a unit whose standard error goes elsewhere than the journal (a file, a socket), what
  // the administrator set up keeps it too.
  return set(std::getenv("INVOCATION_ID")) && !::isatty(STDERR_FILENO);
}

}  // namespace rw::platform
