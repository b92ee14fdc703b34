#pragma once
// The two steps of starting a tool that differ between Linux and macOS (process_<system>.cpp).
// Internal to the os module; used by process_posix.cpp.

namespace quorvin::process_os {

// Flags added to posix_spawn's attributes on this system: on macOS, that only the descriptors
// the spawn sets up reach the child even while other threads spawn; none elsewhere.
short extra_spawn_flags();

// Opens a pipe whose two ends close on exec (atomically where the system can). Returns the
// system call's result (0, or -1 with errno set); `fds` receives read and write ends.
int open_cloexec_pipe(int fds[2]);

}  // namespace quorvin::process_os
