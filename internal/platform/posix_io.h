// Small helpers shared by the POSIX platform files: descriptors opened and written through
// interruptions, and errors that name the operation, the path and the system's reason.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "errors/error.h"

namespace rw::platform::posix {

// The system's reason for errno err as it reads after a colon: in lower case unless its first word
// is an acronym ("permission denied").
inline std::string ErrnoText(int err) {
  std::string reason = std::error_code(err, std::generic_category()).message();
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

// The one form of an errno as an error: "CONTEXT: reason", with errno in the generic category as
// its code.
inline Error ErrnoError(std::string_view context, int err) {
  return Error(std::string(context) + ": " + ErrnoText(err),
               std::error_code(err, std::generic_category()));
}

// "open PATH: permission denied".
inline Error OSError(std::string_view op, const std::filesystem::path& path, int err) {
  return ErrnoError(std::string(op) + " " + path.string(), err);
}

inline int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of data, going on after partial writes and interruptions. 0 on success, else the
// errno of the failure (EIO when the descriptor accepts nothing).
inline int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace rw::platform::posix
