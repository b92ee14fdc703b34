#pragma once
// The few socket-level facilities the MQTT session needs beyond its client library, and the
// name look-up and TCP connection of the connectivity checks (`quorvin doctor`).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvin {

// Makes a write to a connection the peer has closed fail with an error instead of ending the
// process (POSIX SIGPIPE). Nothing to do where there is no such signal.
void ignore_broken_pipe_signal();

// Shuts a connected socket down in both directions without closing it, so that whoever waits
// on it wakes and sees the connection end. A negative or invalid socket is ignored.
void shutdown_socket(int socket);

// Waits at most `wait` for the outcome of the non-blocking connect under way on `socket`:
// nothing while it is still under way, 0 once the connection is made, otherwise the system's
// error code for why it failed (which the call consumes: the socket reports it only once).
// A shut-down socket reports a failure. Never throws; any thread.
std::optional<int> connect_outcome(int socket, std::chrono::milliseconds wait);

// A system error code of a socket call as the logs give it: "[Errno <n>] <description>"
// (Windows: "Winsock error <n>").
std::string socket_error_description(int error);

// The addresses `host` (a name or a numeric address) resolves to for TCP, as text, in the
// resolver's order. Blocks the calling thread. Throws RuntimeError with the resolver's reason.
std::vector<std::string> resolve_host(const std::string& host);

// A blocking TCP socket connected to host:port, trying each resolved address in turn, each
// within `timeout`; reads and writes on it also give up after `timeout`. The caller owns it
// and closes it with close_socket. Throws RuntimeError with the last reason.
int connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout);

// Bounds each later read on the socket by `timeout`; ignores failures.
void set_receive_timeout(int socket, std::chrono::milliseconds timeout);

// Closes a socket from connect_tcp. A negative socket is ignored.
void close_socket(int socket);

}  // namespace quorvin
