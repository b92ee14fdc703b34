/*
 * Holds the agent's data folder and the two file paths derived from it in one process-wide object,
 * built from the platform's default on first use and handed out by reference.
 */
#include "quorvin/paths.hpp"

#include <cstdlib>

namespace quorvin {

namespace {

std::filesystem::path default_data_dir() {
#if defined(_WIN32)
  const char* program_data = std::getenv("PROGRAMDATA");
  std::filesystem::path base = program_data != nullptr ? program_data : "C:\\ProgramData";
  return base / "Orlimo" / "Quorvin";
#elif defined(__APPLE__)
  return "/Library/Application Support/Orlimo/Quorvin";
#else
  return "/etc/orlimo/quorvin";
#endif
}

struct Paths {
  std::filesystem::path data_dir;
  std::filesystem::path config_file;
  std::filesystem::path device_id_file;

  // The files are built from the member data_dir, not from the moved-from `dir`, so data_dir must
  // stay declared first.
  explicit Paths(std::filesystem::path dir)
      : data_dir(std::move(dir)),
        config_file(data_dir / "config.json"),
        device_id_file(data_dir / "device_id") {}
};

Paths& paths() {
  static Paths value(default_data_dir());
  return value;
}

}  // namespace

const std::filesystem::path& data_dir() { return paths().data_dir; }
const std::filesystem::path& config_file() { return paths().config_file; }
const std::filesystem::path& device_id_file() { return paths().device_id_file; }

void set_data_dir_for_testing(const std::filesystem::path& dir) {
  // Replaces all three paths together; references handed out earlier show the new values.
  paths() = Paths(dir.empty() ? default_data_dir() : dir);
}

}  // namespace quorvin
