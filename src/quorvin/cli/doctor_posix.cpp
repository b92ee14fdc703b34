// The doctor's permission check on Linux and macOS: the data and updates folders as the agent's
// start checks them, owner-only modes and this user's ownership for the secrets.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "quorvin/cli/doctor.hpp"
#include "quorvin/config/paths.hpp"

namespace quorvin {

const char* const PERMISSIONS_CHECKED =
    "data folder and its updates folders owned by this user or root and not writable by the "
    "group or others; the mqtt folder and the secret files owned by this user and closed to "
    "the group and others";
const char* const PERMISSIONS_FIX =
    "run `sudo quorvin install` again, or chmod 0700 the folders and 0600 the files named "
    "(restarting the agent mends the folders it owns)";

namespace {

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// `forbidden`: the mode bits the path must not have.
void check(const std::filesystem::path& path, mode_t forbidden, std::vector<std::string>& out) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;  // absence is another check's business
  if (S_ISLNK(info.st_mode)) {
    out.push_back(path.string() + " is a symbolic link");
    return;
  }
  if (info.st_uid != ::geteuid()) {
    out.push_back(path.string() + " belongs to user " + std::to_string(info.st_uid) +
                  ", not to this one (" + std::to_string(::geteuid()) + ")");
  }
  if ((info.st_mode & forbidden) != 0) {
    out.push_back(path.string() + " has mode " + octal(info.st_mode) + " (others may " +
                  ((info.st_mode & 0022) != 0 ? "write" : "read") + " it)");
  }
}

}  // namespace

std::vector<std::string> permission_problems(const QuorvinConfig& config) {
  // The data folder and what the agent stages and then runs: the same verdict as the start's,
  // which refuses updates while any of them is unsafe.
  std::vector<std::string> problems = check_data_folders(false).unsafe;
  const auto data = data_dir();
  check(data / "mqtt", 0077, problems);
  // Secrets: the settings (they hold the install key), the device's key and its certificates,
  // and the update state the agent trusts.
  for (const std::filesystem::path& file :
       {config_file(), std::filesystem::path(config.mqtt_key_path),
        std::filesystem::path(config.mqtt_cert_path), std::filesystem::path(config.mqtt_ca_path),
        data / "update_signing_key.pem", data / "update_trial.json"}) {
    if (!file.empty()) check(file, 0077, problems);
  }
  return problems;
}

}  // namespace quorvin
