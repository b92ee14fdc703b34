// The swap's file steps on Windows. The executable is the running program's file: it can be
// renamed and given further links, but its last link can be neither deleted nor replaced. A
// second link to it (the backup, or on a rollback the set-aside name) therefore comes first,
// and the new file then replaces the executable's name in one rename, which removes a link that
// is not the last: the path names a runnable program at every instant. Where the file system
// has no links, or the system refuses that rename all the same, the executable is renamed out
// of the way and the new file renamed in: the two renames of one volume leave the path empty
// between them. Every rename is written through to disk.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/os/windows_text.hpp"
#include "quorvin/update/swap_os.hpp"

namespace quorvin::swap_os {

namespace fs = std::filesystem;

namespace {

// FileRenameInfoEx of FILE_INFO_BY_HANDLE_CLASS (Windows 10 1607 and later); the MinGW headers
// declare it only for a later _WIN32_WINNT than the build's.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

std::string path_text(const fs::path& path) { return utf8_of(path.wstring()); }

[[noreturn]] void fail(DWORD error, const fs::path& from, const fs::path& to) {
  throw FileSystemError(windows_error_text(error, from) + " -> " + quoted_form(path_text(to)),
                        static_cast<int>(error));
}

bool is_there(const fs::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void move(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail(::GetLastError(), from, to);
  }
}

// Makes `link` a second name of the file at `file`; false when that cannot be done (a file
// system without links, a name that is taken). A FileSystemError from the test hook counts as
// a link that could not be made.
bool make_link(const fs::path& file, const fs::path& link) {
  try {
    fault_point("link", link);
  } catch (const FileSystemError&) {
    return false;
  }
  return ::CreateHardLinkW(link.c_str(), file.c_str(), nullptr) != 0;
}

// Renames `from` over `to` with POSIX semantics, which replace a name that other handles still
// hold open, then flushes the file; true when it was renamed. False, with nothing changed, on a
// system or file system without that rename and whenever it fails. Throws only what building
// the request throws (std::bad_alloc, or a filesystem_error for a path it cannot make absolute).
bool rename_posix(const fs::path& from, const fs::path& to) {
  const std::wstring target = fs::absolute(to).wstring();
  const size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes +
                                sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, target.c_str(), name_bytes + sizeof(wchar_t));

  const HANDLE file = ::CreateFileW(from.c_str(), DELETE | GENERIC_WRITE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool renamed = ::SetFileInformationByHandle(file, kFileRenameInfoEx, info,
                                                    static_cast<DWORD>(buffer.size())) != 0;
  // Best effort: the rename is done all the same.
  if (renamed) ::FlushFileBuffers(file);
  ::CloseHandle(file);
  return renamed;
}

// Puts `from` at `install`. When `install` holds a file (the running program, with a second
// link to it made by the caller) the name is replaced in one rename; when the system refuses
// that (ERROR_ACCESS_DENIED), the file at `install` goes to `aside` and `from` follows into
// the emptied place, the first rename undone if the second fails. `step` names the test hook's
// step before anything changes ("install" or "rollback"); "replace" comes before the one-step
// rename (a FileSystemError with ERROR_ACCESS_DENIED from the hook acts as the refusal), then
// "set-aside" and "move-in" before the two renames.
void put_in_place(const fs::path& from, const fs::path& install, const fs::path& aside,
                  std::string_view step) {
  fault_point(step, install);
  if (!is_there(install)) {
    move(from, install);
    return;
  }
  try {
    fault_point("replace", install);
    if (rename_posix(from, install)) return;
    move(from, install);
    return;
  } catch (const FileSystemError& refused) {
    if (refused.error_number() != ERROR_ACCESS_DENIED) throw;
  }
  ::DeleteFileW(aside.c_str());  // a stale one; failing to delete it is not an error yet
  fault_point("set-aside", aside);
  move(install, aside);
  // A rename onto another link of the same file may change nothing and still succeed.
  if (is_there(install)) fail(ERROR_ALREADY_EXISTS, install, aside);
  try {
    fault_point("move-in", install);
    move(from, install);
  } catch (...) {
    try {
      move(aside, install);
    } catch (const std::exception&) {
      // The caller puts a file back where it can; the failure below says what went wrong.
    }
    throw;
  }
}

}  // namespace

void keep_backup(const fs::path& install, const fs::path& backup) {
  fault_point("backup", backup);
  if (make_link(install, backup)) return;
  // No second link: the executable itself becomes the backup, and its place stays empty until
  // the staged file is moved in.
  fault_point("set-aside", backup);
  move(install, backup);
}

void move_into_place(const fs::path& staged, const fs::path& install, const fs::path& aside) {
  // No mode to set: the folder's access rules apply to the moved file.
  put_in_place(staged, install, aside, "install");
}

void restore_into_place(const fs::path& backup, const fs::path& install, const fs::path& set_aside,
                        const fs::path& aside) {
  ::DeleteFileW(set_aside.c_str());  // a version rejected earlier
  if (!make_link(install, set_aside)) {
    fault_point("set-aside", set_aside);
    move(install, set_aside);
  }
  put_in_place(backup, install, aside, "rollback");
}

void replace(const fs::path& from, const fs::path& to) {
  fault_point("restore", to);
  move(from, to);
}

bool remove_file(const fs::path& path) noexcept { return ::DeleteFileW(path.c_str()) != 0; }

}  // namespace quorvin::swap_os
