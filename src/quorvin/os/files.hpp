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

// Test seam: called before each step of write_file_atomic ("write", "sync", "rename") with the
// target path; a hook that throws makes the write fail at that step.
using FileFaultHook = std::function<void(std::string_view step, const std::filesystem::path&)>;
void set_file_fault_hook_for_testing(FileFaultHook hook);

}  // namespace quorvin
