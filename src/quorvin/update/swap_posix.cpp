// The swap's file steps on Linux and macOS.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/update/swap_os.hpp"

namespace quorvin::swap_os {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int error_number, const fs::path& path) {
  throw FileSystemError(errno_message(error_number, path.string()), error_number);
}

[[noreturn]] void fail(int error_number, const fs::path& from, const fs::path& to) {
  throw FileSystemError(
      errno_message(error_number, from.string()) + " -> " + quoted_form(to.string()), error_number);
}

// Errors by which a file system says it keeps no second link to a file.
bool links_unsupported(int error_number) {
  return error_number == EPERM || error_number == ENOTSUP || error_number == EOPNOTSUPP ||
         error_number == EMLINK || error_number == EXDEV || error_number == ENOSYS;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

void write_all(int fd, const char* data, size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno, path);
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

// Copies `from` to a new temporary file beside `to`, with the same mode, flushed to disk, then
// renames it over `to`: a half-written copy never carries the backup's name.
void copy_over(const fs::path& from, const fs::path& to) {
  Descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) fail(errno, from);
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) fail(errno, from);

  // Appended rather than `"." + std::string&&`: GCC 12 at -O3 reports a false -Wrestrict
  // overlap in the insert that form inlines to (basic_string::_M_replace).
  std::string name = ".";
  name += to.filename().string();
  name += ".tmp-XXXXXX";
  std::string pattern = (to.parent_path() / name).string();
  Descriptor target(::mkstemp(pattern.data()));
  if (target.get() < 0) fail(errno, to);
  const fs::path temporary = pattern;
  try {
    if (::fchmod(target.get(), info.st_mode & 07777) != 0) fail(errno, temporary);
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        fail(errno, from);
      }
      if (got == 0) break;
      write_all(target.get(), buffer, static_cast<size_t>(got), temporary);
    }
    if (::fsync(target.get()) != 0) fail(errno, temporary);
    if (target.close() != 0) fail(errno, temporary);
    if (::rename(temporary.c_str(), to.c_str()) != 0) fail(errno, temporary, to);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

void flush_file(const fs::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) fail(errno, path);
  if (::fsync(file.get()) != 0) fail(errno, path);
}

// Best effort: a folder that cannot be opened or flushed leaves the rename done all the same.
void flush_folder(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void keep_backup(const fs::path& install, const fs::path& backup) {
  fault_point("backup", backup);
  int error_number = 0;
  try {
    fault_point("link", backup);
    if (::link(install.c_str(), backup.c_str()) == 0) return;
    error_number = errno;
  } catch (const FileSystemError& injected) {
    error_number = injected.error_number();
  }
  if (!links_unsupported(error_number)) fail(error_number, install, backup);
  copy_over(install, backup);
}

void move_into_place(const fs::path& staged, const fs::path& install, const fs::path&) {
  fault_point("mode", staged);
  if (::chmod(staged.c_str(), 0755) != 0) fail(errno, staged);
  // The staged content must be on disk before its name can replace the executable.
  flush_file(staged);
  fault_point("install", install);
  if (::rename(staged.c_str(), install.c_str()) != 0) fail(errno, staged, install);
  flush_folder(install.parent_path());
}

void restore_into_place(const fs::path& backup, const fs::path& install, const fs::path&,
                        const fs::path&) {
  // The rename replaces the executable's name in one step: the running file needs no move.
  fault_point("rollback", install);
  if (::rename(backup.c_str(), install.c_str()) != 0) fail(errno, backup, install);
  flush_folder(install.parent_path());
}

void replace(const fs::path& from, const fs::path& to) {
  fault_point("restore", to);
  if (::rename(from.c_str(), to.c_str()) != 0) fail(errno, from, to);
  flush_folder(to.parent_path());
}

bool remove_file(const fs::path& path) noexcept { return ::unlink(path.c_str()) == 0; }

}  // namespace quorvin::swap_os
