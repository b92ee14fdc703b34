// Socket facilities of the MQTT session on POSIX systems.
#include <signal.h>
#include <sys/socket.h>

#include "quorvin/os/net_socket.hpp"

namespace quorvin {

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

void shutdown_socket(int socket) {
  if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

}  // namespace quorvin
