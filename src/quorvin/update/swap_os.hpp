#pragma once
// The system-specific steps of the executable swap (swap_posix.cpp, swap_windows.cpp).
// Internal to the update module. Every step throws FileSystemError with the system's own
// description of the failure.
//
// The executable's path must name a runnable program at every instant. On Linux and macOS a
// rename replaces a name in one step whatever runs from it. On Windows the running program's
// file can be renamed and given further links, but its last link can be neither deleted nor
// replaced; so a second link to it is made first (the backup, or on a rollback the set-aside
// name), and the replace then removes a link that is not the last one. Where the file system
// has no links, or the system refuses to replace the name all the same, the executable is
// renamed out of the way and the new file renamed in after it: the path is empty between the
// two renames.
#include <filesystem>
#include <string_view>

namespace quorvin::swap_os {

// Makes `backup` hold the file that is now at `install`, replacing a file of that name. On
// Linux and macOS `install` stays where it is (a second link, or a copy). On Windows a second
// link too; where none can be made, the file is moved to `backup` and `install` is left empty.
void keep_backup(const std::filesystem::path& install, const std::filesystem::path& backup);

// Gives `staged` its final mode (0755; none on Windows) and renames it over `install` in one
// step, then flushes the folder. On Windows, when the system refuses to replace the name (the
// running file's only link, or a system that refuses for every file a process holds), the file
// at `install` is renamed to `aside` (replacing a file of that name) and `staged` renamed in
// after it; if that second rename fails, the first is undone. `aside` is unused elsewhere.
void move_into_place(const std::filesystem::path& staged, const std::filesystem::path& install,
                     const std::filesystem::path& aside);

// Puts `backup` back at `install` in one rename, then flushes the folder; `backup` is gone
// afterwards. On Windows the file at `install` (the running program) is kept at `set_aside`,
// a second link to it where the file system has links and moved there where it has none, and
// `backup` then replaces `install` as move_into_place does, with `aside`.
void restore_into_place(const std::filesystem::path& backup, const std::filesystem::path& install,
                        const std::filesystem::path& set_aside, const std::filesystem::path& aside);

// Renames `from` over `to`, replacing it.
void replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes a file; false when that did not work.
bool remove_file(const std::filesystem::path& path) noexcept;

// Calls the test hook, if one is set.
void fault_point(std::string_view step, const std::filesystem::path& path);

}  // namespace quorvin::swap_os
