#pragma once
// The few socket-level facilities the MQTT session needs beyond its client library.

namespace quorvin {

// Makes a write to a connection the peer has closed fail with an error instead of ending the
// process (POSIX SIGPIPE). Nothing to do where there is no such signal.
void ignore_broken_pipe_signal();

// Shuts a connected socket down in both directions without closing it, so that whoever waits
// on it wakes and sees the connection end. A negative or invalid socket is ignored.
void shutdown_socket(int socket);

}  // namespace quorvin
