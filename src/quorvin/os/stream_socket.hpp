#pragma once
// Plain TCP streams for the MQTT session's proxy tunnel: a loopback listener, a connect that
// does not block, and reads and writes with their waits. Sockets are ints as the session's
// library gives them; close them with close_socket (net_socket.hpp).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace quorvin {

// A socket listening on 127.0.0.1 at a free port (set in `port`), for one connection at a
// time. Throws RuntimeError with the system's reason.
int listen_on_loopback(int& port);

// Waits at most `wait` for a connection on `listener`: the accepted socket (blocking), or
// nothing when none came or the listener was shut down. Never throws.
std::optional<int> accept_within(int listener, std::chrono::milliseconds wait);

// Starts a connect to `address` (numeric) and `port` without waiting for it; its outcome comes
// from connect_outcome. Throws RuntimeError with the reason when it cannot even start.
int start_connect(const std::string& address, int port);

// Makes a socket from start_connect blocking, with TCP_NODELAY (the tunnel carries small
// messages). Never throws.
void make_blocking(int socket);

// Waits at most `wait` (negative: without bound) until `first` or `second` (negative: none) has
// something to read, its end, or a failure: bit 1 for `first`, bit 2 for `second`, 0 when the
// wait ran out. A socket shut down by another thread reads as ended. Never throws.
int wait_readable(int first, int second, std::chrono::milliseconds wait);

// What a read gives at once: the count read, 0 at the stream's end, -1 on failure.
long receive_some(int socket, char* data, std::size_t size);

// Writes all `size` bytes; false when the connection failed or was shut down.
bool send_all(int socket, const char* data, std::size_t size);

}  // namespace quorvin
