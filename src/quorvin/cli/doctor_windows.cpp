// The doctor's permission check on Windows: access lists are not read; the secret files must
// be regular files inside the data folder, where install wrote them with owner-and-
// administrators-only access.
#include <filesystem>

#include "quorvin/cli/doctor.hpp"
#include "quorvin/config/paths.hpp"

namespace quorvin {

const char* const PERMISSIONS_CHECKED =
    "secret files are regular files in the data folder (Windows access lists are not checked)";
const char* const PERMISSIONS_FIX =
    "run `quorvin install` again from an administrator's console; keep the files in the data "
    "folder";

std::vector<std::string> permission_problems(const QuorvinConfig& config) {
  std::vector<std::string> problems;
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
