#pragma once
// The system-specific steps of the executable swap (swap_posix.cpp, swap_windows.cpp).
// Internal to the update module. Every step throws FileSystemError with the system's own
// description of the failure.
#include <filesystem>
#include <string_view>

namespace quorvin::swap_os {

// Makes `backup` hold the file that is now at `install`, replacing a file of that name. On
// Linux and macOS `install` stays where it is.
void keep_backup(const std::filesystem::path& install, const std::filesystem::path& backup);

// Gives `staged` its final mode (0755; none on Windows) and renames it over `install` in one
// step, then flushes the folder.
void move_into_place(const std::filesystem::path& staged, const std::filesystem::path& install);

// Puts `backup` back at `install` in one rename, then flushes the folder; `backup` is gone
// afterwards. On Windows the running executable at `install` is first moved to `set_aside`.
void restore_into_place(const std::filesystem::path& backup, const std::filesystem::path& install,
                        const std::filesystem::path& set_aside);

// Renames `from` over `to`, replacing it.
void replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes a file; false when that did not work.
bool remove_file(const std::filesystem::path& path) noexcept;

// Calls the test hook, if one is set.
void fault_point(std::string_view step, const std::filesystem::path& path);

}  // namespace quorvin::swap_os
