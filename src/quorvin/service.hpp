#pragma once
// The service module: the agent's own executable, the swap of a staged update into its place
// at start, and the agent's registration with the system's service manager.
//
// Logs to "quorvin.service".
#include <filesystem>
#include <optional>
#include <string>

#include "quorvin/config.hpp"
#include "quorvin/files.hpp"

namespace quorvin {

// ---------------------------------------------------------------------------------------------
// The executable and its swap
// ---------------------------------------------------------------------------------------------

// The full path of the running program's own executable file, as the system reports it
// (UTF-8 text). Throws FileSystemError when the system cannot tell.
std::string get_executable_path();

// Replaces the file at `install_path` by the regular file at `staged_path`, which must lie on the
// same file system. The previous executable is kept as `install_path` + ".bak", replacing an
// older backup.
//
// The executable's path is never left empty on Linux and macOS: the backup is a second link to
// the current file (a copy where the file system has no links), the staged file gets mode 0755
// and is renamed over the executable in one step, and the folder is flushed. On Windows, where a
// running program's file can be moved but not replaced, the executable is moved to the backup
// name and the staged file moved in.
//
// Throws FileNotFoundError "Staged update not found: PATH" (nothing changed); FileSystemError
// when the executable's folder cannot be created (nothing changed); RuntimeError
// "Failed to back up PATH: why" (the executable untouched) or "Failed to install new binary to
// PATH: why" (the previous executable is in place; when there was none, an earlier backup is
// moved back to the install path).
void swap_binary(const std::filesystem::path& staged_path,
                 const std::filesystem::path& install_path);

// Swaps in the update recorded in config.pending_update, once. Returns the installed version
// ("unknown" when the record names none), or nothing when no update is pending (then nothing is
// logged or saved). On success and on failure alike the record is cleared and the configuration
// saved, so each staged update gets exactly one attempt; a failure throws RuntimeError
// "swap failed: " + the reason (a record without a usable artifact_path included). A failing
// save throws its own FileSystemError. Takes the configuration lock to read the record, and
// again to clear it and save.
std::optional<std::string> resume_pending_update(QuorvinConfig& config);

// Test seam: make get_executable_path give `path` (std::nullopt restores the real one).
void set_executable_path_for_testing(std::optional<std::filesystem::path> path);

// Test seam: called with the step and its path before each step of the swap: "backup" (the
// backup is about to be made), "link" (the link for it; a FileSystemError thrown here acts as a
// failed link with its error number), "mode", "install" (the staged file is about to be renamed
// over the executable) and "restore" (a backup is about to be moved back). A hook that throws
// makes that step fail.
void set_swap_fault_hook_for_testing(FileFaultHook hook);

// ---- Service installation -------------------------------------------------------------------

inline constexpr const char* SERVICE_NAME = "orlimo-quorvin";
inline constexpr const char* SERVICE_LABEL = "ai.orlimo.quorvin";
inline constexpr const char* MACOS_LOG_DIR = "/Library/Logs/Orlimo";
inline constexpr const char* MACOS_STDOUT_LOG = "/Library/Logs/Orlimo/quorvin.log";
inline constexpr const char* MACOS_STDERR_LOG = "/Library/Logs/Orlimo/quorvin-error.log";
inline constexpr const char* MACOS_WORKING_DIRECTORY = "/Library/Application Support/Orlimo/Quorvin";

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
