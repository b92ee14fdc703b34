// The running program's executable on Windows.
#include "quorvin/os/system_windows.hpp"

#include <string>

#include "quorvin/common/errors.hpp"
#include "quorvin/os/executable_os.hpp"

namespace quorvin::executable_os {

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      const DWORD error = ::GetLastError();
      throw FileSystemError(
          "cannot tell the path of the running executable (error " + std::to_string(error) + ")",
          static_cast<int>(error));
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    // Cut short: try again with more room (long paths can reach 32767 characters).
    if (buffer.size() >= 32768) {
      throw FileSystemError("cannot tell the path of the running executable (path too long)",
                            ERROR_INSUFFICIENT_BUFFER);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace quorvin::executable_os
