// Whether standard error goes to a service manager's log (systemd's journal), where the machine's
// administrator reads it, rather than to the user alone (a terminal, a file of the user's). The
// logger gives such an output warnings and errors alone, without callers' numbers and names. Any
// thread may call it while no thread changes the environment.
#pragma once

namespace rw::platform {

// Linux: true when JOURNAL_STREAM names standard error itself ("<device>:<inode>", as systemd
// sets it for a unit whose output goes to the journal), or when the process runs as a unit of a
// service manager (INVOCATION_ID, which systemd sets for every unit) with a standard error that
// is no terminal. Windows: false, as the connector there has no console and its service keeps a
// log file of its own.
bool StderrKeptByServiceManager();

}  // namespace rw::platform
