#pragma once
// Files created new, never through a name someone else placed, and durable renames; made by
// files_posix.cpp and files_windows.cpp beside the whole-file helpers of files.hpp.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorvin {

// A file this call created, open for writing. Never one that existed before: creation fails
// when the name is taken by anything, a symbolic link included (which is not followed), so
// nothing someone else placed there is ever written through. Used by one thread at a time.
class NewFile {
 public:
  // Creates `path` (POSIX mode 0600; on Windows the folder's inherited access rules). Throws
  // FileSystemError, whose error number is EEXIST (on Windows ERROR_FILE_EXISTS) when the name
  // is taken.
  explicit NewFile(const std::filesystem::path& path);
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // Closes the file if it is still open; the file itself stays.
  ~NewFile();

  // Appends all of `data`. Throws FileSystemError.
  void write(std::string_view data);

  // Flushes the file's bytes to the disk and closes it; nothing may be written after. Throws
  // FileSystemError.
  void flush_and_close();

 private:
  std::filesystem::path path_;
  std::intptr_t handle_;  // the descriptor or HANDLE; -1 once closed
};

// Renames `from` to `to` within one file system, replacing a file at `to`, and flushes the
// folders involved, so that after a power loss the rename has either happened whole or not at
// all. Throws FileSystemError, naming `from` when the rename fails.
void rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quorvin
