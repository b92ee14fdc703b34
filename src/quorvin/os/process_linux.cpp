// The Linux steps of starting a tool: no extra spawn flags, pipe2 with O_CLOEXEC.
#include <fcntl.h>
#include <unistd.h>

#include "quorvin/os/process_os.hpp"

namespace quorvin::process_os {

short extra_spawn_flags() { return 0; }

int open_cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

}  // namespace quorvin::process_os
