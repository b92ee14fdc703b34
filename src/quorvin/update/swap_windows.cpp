// The swap's file steps on Windows. A running program's file can be renamed but not replaced or
// deleted, so the executable is moved to the backup name first and the staged file moved in
// after it; both moves are renames on one volume, written through to disk.
#include <windows.h>

#include <string>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/os/windows_text.hpp"
#include "quorvin/update/swap_os.hpp"

namespace quorvin::swap_os {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) { return utf8_of(path.wstring()); }

void move(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    throw FileSystemError(windows_error_text(error, from) + " -> " + quoted_form(path_text(to)),
                          static_cast<int>(error));
  }
}

}  // namespace

void keep_backup(const fs::path& install, const fs::path& backup) {
  fault_point("backup", backup);
  move(install, backup);
}

void move_into_place(const fs::path& staged, const fs::path& install) {
  // No mode to set: the folder's access rules apply to the moved file.
  fault_point("install", install);
  move(staged, install);
}

void restore_into_place(const fs::path& backup, const fs::path& install,
                        const fs::path& set_aside) {
  fault_point("set-aside", set_aside);
  move(install, set_aside);
  fault_point("rollback", install);
  move(backup, install);
}

void replace(const fs::path& from, const fs::path& to) {
  fault_point("restore", to);
  move(from, to);
}

bool remove_file(const fs::path& path) noexcept { return ::DeleteFileW(path.c_str()) != 0; }

}  // namespace quorvin::swap_os
