// The system facts of a macOS build.
#include "quorvin/os/platform.hpp"
#include "quorvin/os/platform_os.hpp"

namespace quorvin {

const char* platform_os::native_platform_id() { return "darwin"; }

std::filesystem::path native_data_dir() { return "/Library/Application Support/Orlimo/Quorvin"; }

std::string native_line_ends(const std::string& text) { return text; }

}  // namespace quorvin
