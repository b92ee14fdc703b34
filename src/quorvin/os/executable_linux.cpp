// The running program's executable on Linux.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "quorvin/common/errors.hpp"
#include "quorvin/os/executable_os.hpp"

namespace quorvin::executable_os {

std::filesystem::path executable_path() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      const int error_number = errno;
      throw FileSystemError(errno_message(error_number, "/proc/self/exe"), error_number);
    }
    if (static_cast<size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<size_t>(length));
      return buffer;
    }
    // The link may have been cut short: try again with more room.
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace quorvin::executable_os
