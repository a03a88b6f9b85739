// Windows: the connector is a program without a console, whose standard error goes nowhere; the
// machine's service keeps a log file of its own instead of handing standard error to the system.
#include "platform/journal.h"

namespace rw::platform {

bool StderrKeptByServiceManager() {
  return false;
}

}  // namespace rw::platform
