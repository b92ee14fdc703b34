// The doctor's permission check on Windows: the data folder's own access list (SYSTEM, the
// administrators and the agent's account only, handed down to everything below) and nothing
// more on its updates folders; the secret files must be regular files inside it.
#include <filesystem>

#include "quorvin/cli/doctor.hpp"
#include "quorvin/config/paths.hpp"

namespace quorvin {

const char* const PERMISSIONS_CHECKED =
    "data folder and its updates folders writable by SYSTEM and the administrators only, secret "
    "files are regular files in the data folder";
const char* const PERMISSIONS_FIX =
    "restart the service (its start sets the data folder's access list) or run `quorvin "
    "install` again from an administrator's console; keep the files in the data folder";

std::vector<std::string> permission_problems(const QuorvinConfig& config) {
  std::vector<std::string> problems = check_data_folders(false).unsafe;
  const auto data = data_dir();
  for (const std::string& file :
       {config.mqtt_key_path, config.mqtt_cert_path, config.mqtt_ca_path}) {
    if (file.empty()) continue;
    std::error_code error;
    const auto status = std::filesystem::symlink_status(file, error);
    if (error || !std::filesystem::exists(status)) continue;
    if (!std::filesystem::is_regular_file(status)) {
      problems.push_back(file + " is not a regular file");
    }
    const auto relative = std::filesystem::path(file).lexically_relative(data);
    if (relative.empty() || *relative.begin() == "..") {
      problems.push_back(file + " lies outside the data folder " + data.string());
    }
  }
  return problems;
}

}  // namespace quorvin
