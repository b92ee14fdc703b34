#pragma once
// Whole-file reads and atomic whole-file replacement.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvin {

// Reads a whole file. Throws FileNotFoundError when it does not exist, FileSystemError
// for any other failure.
std::string read_file(const std::filesystem::path& path);

// Creates a folder and its missing parents; an existing folder is fine. When `mode` is
// given, folders this call creates get it from the start (POSIX bits; ignored on Windows).
// Throws FileSystemError.
void make_dirs(const std::filesystem::path& dir, std::optional<unsigned> mode = std::nullopt);

// Replaces `path` with `data` atomically: a temporary file in the same folder, created with
// its final mode (0600 when the file holds secrets), written, flushed to disk and renamed over
// the target, then the folder flushed. A failure at any step leaves the old file as it was and
// no temporary file behind. Throws FileSystemError.
// On Windows a mode without group and other bits (0600) gives the file, from its creation on,
// an access list of its own that admits only the account the agent runs under and the
// administrators; any other mode leaves the folder's inherited rules. The error number of a
// FileSystemError is then the system's error code.
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       unsigned mode = 0644);

// Sets POSIX mode bits. On Windows an owner-only mode (0600) restricts the file's access list
// as write_file_atomic does, and other modes change nothing. Throws FileSystemError.
void set_mode(const std::filesystem::path& path, unsigned mode);

// How a folder that only the agent may write stands (secure_agent_folder).
struct FolderSafety {
  // No one but the account this process runs under and the system's administrators can write
  // it (now: after a repair, if one was made). A folder that does not exist is safe.
  bool safe = true;
  // It was not safe and this call made it so.
  bool repaired = false;
  // What was (or still is) wrong, for the log; empty when nothing was.
  std::string problem;
};

// Where a folder stands in the agent's tree, for secure_agent_folder and make_agent_folder.
enum class FolderRole {
  // The data folder itself. POSIX: a symbolic link to it is followed (the administrator's
  // choice). Windows: it carries its own protected access list, inherited below it.
  data_root,
  // A folder below it. POSIX: a symbolic link is refused. Windows: it inherits from above and
  // adds nothing.
  below_root,
};

// Checks that no one but this process's account (and the administrators: root, SYSTEM,
// Administrators) can write `dir`, and with `repair` makes it so where this process may.
// POSIX: the folder must belong to this user or root and have no group or other write bit; a
// folder this user owns loses those bits (chmod go-w), anything else stays unsafe. Windows: the
// data folder's access list must be protected and give access to SYSTEM, Administrators and
// this account only, each with full control inherited by everything below; a folder below it
// must grant nobody else anything. Repair sets those lists (SetNamedSecurityInfo then hands the
// inherited entries down to what the folder holds). Reads (and repairs) only the named folder;
// any thread; never throws: a folder that cannot be examined is unsafe, with the reason.
FolderSafety secure_agent_folder(const std::filesystem::path& dir, FolderRole role, bool repair);

// Creates `dir` and its missing parents like make_dirs. Windows: a data_root folder this call
// creates gets the protected access list of secure_agent_folder from its creation on; a folder
// that exists is left as it is. POSIX: as make_dirs without a mode (0755 less the umask, so
// never writable by the group or others). Throws FileSystemError.
void make_agent_folder(const std::filesystem::path& dir, FolderRole role);

// Test seam: called before each step of write_file_atomic ("write", "sync", "rename") with the
// target path; a hook that throws makes the write fail at that step.
using FileFaultHook = std::function<void(std::string_view step, const std::filesystem::path&)>;
void set_file_fault_hook_for_testing(FileFaultHook hook);

}  // namespace quorvin
