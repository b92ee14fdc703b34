// Socket facilities of the MQTT session on Windows.
#include <winsock2.h>

#include "quorvin/os/net_socket.hpp"

namespace quorvin {

// Windows has no SIGPIPE: a write to a closed connection fails with an error.
void ignore_broken_pipe_signal() {}

void shutdown_socket(int socket) {
  const auto handle = static_cast<SOCKET>(socket);
  if (socket >= 0 && handle != INVALID_SOCKET) ::shutdown(handle, SD_BOTH);
}

}  // namespace quorvin
