#pragma once
// The swap of a staged update into the executable's place at start, and the configuration's
// pending-update record that stages it (built here, read here).
//
// Logs to "quorvin.service".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/json_util.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/os/files.hpp"

namespace quorvin {

// One staged update, waiting for the swap at the next start.
struct PendingUpdate {
  std::string version;
  std::string artifact_path;
  std::string staged_at;
  std::string sha256;            // of the staged file, 64 lower-case hex digits
  std::uint64_t size_bytes = 0;  // of the staged file

  // The record as config.pending_update holds it and resume_pending_update reads it:
  // {"version": ..., "artifact_path": ..., "staged_at": ..., "sha256": ..., "size_bytes": ...}
  Json to_map() const;
};

// The staged file is not what was staged: its size or SHA-256 differs from the pending-update
// record's, or the record's own figures are unusable. Nothing was swapped.
class StagedUpdateMismatchError : public RuntimeError {
 public:
  explicit StagedUpdateMismatchError(const std::string& message) : RuntimeError(message) {}
};

// Replaces the file at `install_path` by the regular file at `staged_path`, which must lie on the
// same file system. The previous executable is kept as `install_path` + ".bak", replacing an
// older backup.
//
// The executable's path is never left empty on Linux and macOS: the backup is a second link to
// the current file (a copy where the file system has no links), the staged file gets mode 0755
// and is renamed over the executable in one step, and the folder is flushed. On Windows, where
// the running program's file can be renamed and linked but its last link neither deleted nor
// replaced, the backup is a second link to it too and the staged file replaces the
// executable's name in one rename. Where the file system has no links the executable is moved
// to the backup name and the staged file moved in; where the system refuses the one-step
// rename all the same (Wine does for every file a process holds open) the executable is moved
// to `install_path` + ".old", a second link to the backup's file, and the staged file moved
// in. In those two cases the path is empty between the two renames.
//
// Throws FileNotFoundError "Staged update not found: PATH" (nothing changed); FileSystemError
// when the executable's folder cannot be created (nothing changed); RuntimeError
// "Failed to back up PATH: why" (the executable untouched) or "Failed to install new binary to
// PATH: why" (the previous executable is in place; when there was none, an earlier backup is
// moved back to the install path).
void swap_binary(const std::filesystem::path& staged_path,
                 const std::filesystem::path& install_path);

// Puts the backup the last swap kept (`install_path` + ".bak") back in the executable's place:
// one rename on Linux and macOS, so the path always holds a runnable file. On Windows the
// running executable is kept as `install_path` + ".rejected" first (a second link, or where
// the file system has none the file moved there) and the backup then put in place as
// swap_binary puts the staged file. The backup is used up. Throws FileNotFoundError "No backup
// to restore: PATH" (nothing changed) and RuntimeError "Failed to restore PATH: why" (the
// executable is as it was, or on Windows the set-aside file is moved back when its place was
// left empty).
void restore_backup(const std::filesystem::path& install_path);

// Swaps in the update recorded in config.pending_update, once. Returns the installed version
// ("unknown" when the record names none), or nothing when no update is pending (then nothing is
// logged or saved). Before anything is renamed the staged file is read again and its size and
// SHA-256 compared with the record's "size_bytes" and "sha256"; a record without both (staged
// by an older agent) is swapped unchecked, with a warning. On success and on failure alike the
// record is cleared and the configuration saved, so each staged update gets exactly one
// attempt. A staged file that differs throws StagedUpdateMismatchError "verify failed: " + the
// reason, after removing the file; other failures throw RuntimeError "swap failed: " + the
// reason (a record without a usable artifact_path included). A failing save throws its own
// FileSystemError. Takes the configuration lock to read the record, and again to clear it and
// save.
std::optional<std::string> resume_pending_update(QuorvinConfig& config);

// Test seam: called with the step and its path before each step of the swap: "backup" (the
// backup is about to be made), "link" (the link for it, and on Windows for restore_backup's
// set-aside name; a FileSystemError thrown here acts as a failed link with its error number),
// "mode", "install" (the staged file is about to be renamed over the executable), "restore" (a
// backup is about to be moved back), and for restore_backup "rollback" (the backup is about to
// be renamed over the executable). On Windows also "replace" (the one-step rename over the
// executable, after "install" or "rollback"; a FileSystemError with ERROR_ACCESS_DENIED thrown
// here acts as the system refusing it), "set-aside" (the executable about to be moved away: to
// the backup or set-aside name when no link could be made, to ".old" when the one-step rename
// was refused) and "move-in" (the file about to be moved into the place so emptied). A hook
// that throws makes that step fail.
void set_swap_fault_hook_for_testing(FileFaultHook hook);

}  // namespace quorvin
