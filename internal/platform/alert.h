// Telling the user about a failure where they will see it. Any thread.
#pragma once

#include <string_view>

namespace rw::platform {

// Whether a program started from the desktop has no console to show its standard error in
// (Windows), so that what it says there is lost unless it is also shown some other way.
bool DesktopHasNoConsole();

// The kind of desktop this is, for messages that tell the user what to do on it.
enum class Desktop { kWindows, kLinux };
Desktop ThisDesktop();

// Shows text in a message box titled title when the process has no standard error to write to
// (a windowless start from the desktop on Windows); does nothing otherwise, where standard error
// says it. Returns once the box is closed.
void Alert(std::string_view title, std::string_view text);

}  // namespace rw::platform
