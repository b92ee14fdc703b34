#pragma once
// Where the agent keeps its files. Chosen once, when first asked, from the system's rules.
#include <filesystem>
#include <string>
#include <vector>

namespace quorvin {

// DATA_DIR: /etc/orlimo/quorvin on Linux, /Library/Application Support/Orlimo/Quorvin on
// macOS, %PROGRAMDATA%\Orlimo\Quorvin on Windows.
const std::filesystem::path& data_dir();
// CONFIG_FILE: DATA_DIR/config.json
const std::filesystem::path& config_file();
// DEVICE_ID_FILE: DATA_DIR/device_id
const std::filesystem::path& device_id_file();
// DATA_DIR/handled_commands.json: the ids of the commands handled lately, kept only with a
// session that is not clean (mqtt_persistent_session)
const std::filesystem::path& handled_commands_file();

// Creates the data folder and its missing parents; an existing one is left as it is. On Windows
// a data folder this call creates has the agent's protected access list from its creation on
// (make_agent_folder). Throws FileSystemError.
void make_data_dir();

// What check_data_folders found: one text per folder, naming the folder and the fault.
struct DataFolderCheck {
  std::vector<std::string> repaired;  // was writable by others, and is no longer
  std::vector<std::string> unsafe;    // is writable by others (or could not be examined)
  bool updates_path_unsafe = false;   // one of the unsafe is the data folder or an updates folder
  // Nothing in the updates folder can be trusted while any folder on its path is unsafe.
  bool updates_usable() const { return !updates_path_unsafe; }
};

// Checks that no one but the agent's account (and the administrators) can write the data
// folder, its `updates` folder and `updates/downloads`, `updates/pending`, and its `outbox`
// (secure_agent_folder), and with `repair` mends what this process may. A folder that does not
// exist yet is fine. Any thread; never throws.
DataFolderCheck check_data_folders(bool repair);

// Test seam: point the data folder at another place (an empty path restores the default).
// Set it before any second thread starts.
void set_data_dir_for_testing(const std::filesystem::path& dir);

}  // namespace quorvin
