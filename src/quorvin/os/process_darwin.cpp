// The macOS steps of starting a tool: descriptors closed in the child by default, and a pipe
// marked close-on-exec after it is made (macOS has no pipe2; the spawn flag covers the moment).
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "quorvin/os/process_os.hpp"

namespace quorvin::process_os {

short extra_spawn_flags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

int open_cloexec_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}

}  // namespace quorvin::process_os
