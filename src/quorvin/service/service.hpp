#pragma once
// The agent's registration with the system's service manager: launchd on macOS, NSSM or sc on
// Windows.
//
// Logs to "quorvin.service".
#include <filesystem>
#include <optional>
#include <string>

#include "quorvin/config/config.hpp"

namespace quorvin {

inline constexpr const char* SERVICE_NAME = "orlimo-quorvin";
inline constexpr const char* SERVICE_LABEL = "ai.orlimo.quorvin";
inline constexpr const char* MACOS_LOG_DIR = "/Library/Logs/Orlimo";
inline constexpr const char* MACOS_STDOUT_LOG = "/Library/Logs/Orlimo/quorvin.log";
inline constexpr const char* MACOS_STDERR_LOG = "/Library/Logs/Orlimo/quorvin-error.log";
inline constexpr const char* MACOS_WORKING_DIRECTORY =
    "/Library/Application Support/Orlimo/Quorvin";

// Registers the agent with the system's service manager; false (after an error line) on failure
// or on a system without one supported.
bool install_service();
bool uninstall_service();
bool install_macos_service();
bool uninstall_macos_service();
bool install_windows_service();
bool uninstall_windows_service();
// The NSSM program found by "where", if any.
std::optional<std::string> _find_nssm();
// The launchd property list that starts `executable_path run`, and where it is written.
std::string launchd_plist(const std::string& executable_path);
std::filesystem::path launchd_plist_path();
// Test seam: the fixed system paths (/Library/...) are taken below `root` (empty: the real ones).
void set_service_root_for_testing(const std::filesystem::path& root);

}  // namespace quorvin
