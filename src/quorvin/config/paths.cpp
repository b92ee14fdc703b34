// The data folder and the files in it, chosen once.
#include "quorvin/config/paths.hpp"

#include "quorvin/os/platform.hpp"

namespace quorvin {

namespace {

struct Paths {
  std::filesystem::path data_dir;
  std::filesystem::path config_file;
  std::filesystem::path device_id_file;

  explicit Paths(std::filesystem::path dir)
      : data_dir(std::move(dir)),
        config_file(data_dir / "config.json"),
        device_id_file(data_dir / "device_id") {}
};

Paths& paths() {
  static Paths value(native_data_dir());
  return value;
}

}  // namespace

const std::filesystem::path& data_dir() { return paths().data_dir; }
const std::filesystem::path& config_file() { return paths().config_file; }
const std::filesystem::path& device_id_file() { return paths().device_id_file; }

void set_data_dir_for_testing(const std::filesystem::path& dir) {
  paths() = Paths(dir.empty() ? native_data_dir() : dir);
}

}  // namespace quorvin
