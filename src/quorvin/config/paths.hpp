#pragma once
// Where the agent keeps its files. Chosen once, when first asked, from the system's rules.
#include <filesystem>

namespace quorvin {

// DATA_DIR: /etc/orlimo/quorvin on Linux, /Library/Application Support/Orlimo/Quorvin on
// macOS, %PROGRAMDATA%\Orlimo\Quorvin on Windows.
const std::filesystem::path& data_dir();
// CONFIG_FILE: DATA_DIR/config.json
const std::filesystem::path& config_file();
// DEVICE_ID_FILE: DATA_DIR/device_id
const std::filesystem::path& device_id_file();

// Test seam: point the data folder at another place (an empty path restores the default).
// Set it before any second thread starts.
void set_data_dir_for_testing(const std::filesystem::path& dir);

}  // namespace quorvin
