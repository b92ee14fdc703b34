// The running program's executable on macOS.
#include <mach-o/dyld.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quorvin/common/errors.hpp"
#include "quorvin/os/executable_os.hpp"

namespace quorvin::executable_os {

std::filesystem::path executable_path() {
  std::uint32_t size = PATH_MAX;
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    // Too small: `size` now holds the length needed.
    buffer.assign(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
      throw FileSystemError("cannot tell the path of the running executable", ENAMETOOLONG);
    }
  }
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  // The loader may report a path through symbolic links or with "..": give the file's own path.
  char* resolved = ::realpath(buffer.c_str(), nullptr);
  if (resolved == nullptr) {
    const int error_number = errno;
    throw FileSystemError(errno_message(error_number, buffer), error_number);
  }
  std::string path(resolved);
  std::free(resolved);
  return path;
}

}  // namespace quorvin::executable_os
