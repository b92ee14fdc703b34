#pragma once
// The system-specific step of finding the running executable (executable_<system>.cpp).
// Internal to the os module.
#include <filesystem>

namespace quorvin::executable_os {

// The running program's executable file as the system reports it. Throws FileSystemError with
// the system's own description of the failure.
std::filesystem::path executable_path();

}  // namespace quorvin::executable_os
