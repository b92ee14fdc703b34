// The data folder and the files in it, chosen once.
#include "quorvin/config/paths.hpp"

#include "quorvin/os/files.hpp"
#include "quorvin/os/platform.hpp"

namespace quorvin {

namespace {

// data_dir has to stay the first member. Members are initialised in declaration order, and the
// three file paths are built from it.
struct Paths {
  std::filesystem::path data_dir;
  std::filesystem::path config_file;
  std::filesystem::path device_id_file;
  std::filesystem::path handled_commands_file;

  explicit Paths(std::filesystem::path dir)
      : data_dir(std::move(dir)),
        config_file(data_dir / "config.json"),
        device_id_file(data_dir / "device_id"),
        handled_commands_file(data_dir / "handled_commands.json") {}
};

// Built on the first call, so native_data_dir is not consulted before then. The reference is
// mutable because the test seam replaces the value.
Paths& paths() {
  static Paths value(native_data_dir());
  return value;
}

}  // namespace

const std::filesystem::path& data_dir() { return paths().data_dir; }
const std::filesystem::path& config_file() { return paths().config_file; }
const std::filesystem::path& device_id_file() { return paths().device_id_file; }
const std::filesystem::path& handled_commands_file() { return paths().handled_commands_file; }

void make_data_dir() { make_agent_folder(data_dir(), FolderRole::data_root); }

DataFolderCheck check_data_folders(bool repair) {
  DataFolderCheck check;
  const std::filesystem::path updates = data_dir() / "updates";
  // Parents stand before their children, so with `repair` a folder is dealt with before those
  // inside it.
  const std::pair<std::filesystem::path, FolderRole> folders[] = {
      {data_dir(), FolderRole::data_root},
      {updates, FolderRole::below_root},
      {updates / "downloads", FolderRole::below_root},
      {updates / "pending", FolderRole::below_root},
      {data_dir() / "outbox", FolderRole::below_root},
  };
  for (const auto& [folder, role] : folders) {
    const FolderSafety safety = secure_agent_folder(folder, role, repair);
    if (!safety.safe) {
      check.unsafe.push_back(safety.problem);
      // An unsafe outbox is reported but leaves updates usable, as it does not lie on their path.
      // The other four folders do.
      check.updates_path_unsafe = check.updates_path_unsafe || folder.filename() != "outbox";
    } else if (safety.repaired) {
      check.repaired.push_back(safety.problem);
    }
  }
  return check;
}

void set_data_dir_for_testing(const std::filesystem::path& dir) {
  // Replacing the whole object moves all four paths together.
  paths() = Paths(dir.empty() ? native_data_dir() : dir);
}

}  // namespace quorvin
