#pragma once
// The path of the running program's own executable file.
#include <filesystem>
#include <optional>
#include <string>

namespace quorvin {

// The full path of the running program's own executable file, as the system reports it
// (UTF-8 text). Throws FileSystemError when the system cannot tell.
std::string get_executable_path();

// Test seam: make get_executable_path give `path` (std::nullopt restores the real one).
void set_executable_path_for_testing(std::optional<std::filesystem::path> path);

}  // namespace quorvin
