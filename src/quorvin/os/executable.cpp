// The running program's executable path, with its test seam.
#include "quorvin/os/executable.hpp"

#include "quorvin/os/executable_os.hpp"

namespace quorvin {

namespace {

std::optional<std::filesystem::path>& executable_override() {
  static std::optional<std::filesystem::path> path;
  return path;
}

// Paths travel as UTF-8 text in the configuration and in messages.
std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

void set_executable_path_for_testing(std::optional<std::filesystem::path> path) {
  executable_override() = std::move(path);
}

std::string get_executable_path() {
  if (executable_override()) return path_utf8(*executable_override());
  return path_utf8(executable_os::executable_path());
}

}  // namespace quorvin
