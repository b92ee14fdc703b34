// Whole-file reads, atomic replacement, files created new and durable renames on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "quorvin/common/errors.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/new_file.hpp"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

FileFaultHook& fault_hook() {
  static FileFaultHook hook;
  return hook;
}

void fault_point(std::string_view step, const fs::path& path) {
  if (fault_hook()) fault_hook()(step, path);
}

[[noreturn]] void throw_errno(int error_number, const fs::path& path) {
  throw FileSystemError(errno_message(error_number, path.string()), error_number);
}

// Writes all of `data` to `fd`, piece after piece, resuming after an interrupted write. Throws
// FileSystemError naming `path`.
void write_all(int fd, std::string_view data, const fs::path& path) {
  const char* cursor = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, cursor, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, path);
    }
    cursor += written;
    left -= static_cast<size_t>(written);
  }
}

// Flushes `fd`'s file to the disk and closes it; it is closed even when the flush fails. Throws
// FileSystemError naming `path` when either fails.
void sync_and_close(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    throw_errno(error, path);
  }
  if (::close(fd) != 0) throw_errno(errno, path);
}

// Closes a descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // Hands the descriptor over to the caller, who closes it; the file is still removed unless
  // released.
  int take_fd() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void release() { path_.clear(); }

 private:
  int fd_;
  fs::path path_;
};

// The name pattern of the temporary files beside `path`.
std::string temporary_prefix(const fs::path& path) {
  // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap in the insert that
  // `"." + std::string&&` inlines to (basic_string::_M_replace; a known GCC 12 false positive).
  std::string prefix = ".";
  prefix += path.filename().string();
  prefix += ".tmp-";
  return prefix;
}

// Creates the temporary file for a write of `path` and locks it, so that no other write of the
// same file takes it for a leftover. Gives the descriptor, or -1 with errno set.
int create_temporary(std::string& pattern) {
  const std::string blank = pattern;
  for (int attempt = 0; attempt < 10; ++attempt) {
    pattern = blank;
    // mkostemp creates the file with mode 0600, the strictest any file of ours needs.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) return fd;
    // Taken for a leftover and removed between its creation and the lock: make another.
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

// Removes the temporary files that earlier writes of `path` left when their process was killed
// part-way. A write in progress holds the lock on its own file, and a killed one holds none.
void remove_stale_temporaries(const fs::path& path) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string prefix = temporary_prefix(path);
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(it->path().c_str());
    }
    ::close(fd);
  }
}

void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error_number = errno;
    if (error_number == ENOENT) {
      throw FileNotFoundError(errno_message(ENOENT, path.string()));
    }
    throw_errno(error_number != 0 ? error_number : EIO, path);
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw_errno(EIO, path);
  return buffer.str();
}

void make_dirs(const fs::path& dir, std::optional<unsigned> mode) {
  if (dir.empty()) return;
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return;
    throw_errno(EEXIST, dir);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) make_dirs(dir.parent_path(), mode);
  if (::mkdir(dir.c_str(), mode.value_or(0755)) != 0 && errno != EEXIST) throw_errno(errno, dir);
  // mkdir applies the umask; a requested mode is exact.
  if (mode && ::chmod(dir.c_str(), *mode) != 0) throw_errno(errno, dir);
}

void write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  const fs::path dir = path.parent_path();
  // First what killed writes left, which also gives their space back to this one.
  remove_stale_temporaries(path);
  std::string pattern = (dir / (temporary_prefix(path) + "XXXXXX")).string();
  const int fd = create_temporary(pattern);
  if (fd < 0) throw_errno(errno, path);
  TempFile temp(fd, pattern);
  if (::fchmod(temp.fd(), mode) != 0) throw_errno(errno, path);

  fault_point("write", path);
  write_all(temp.fd(), data, path);
  fault_point("sync", path);
  sync_and_close(temp.take_fd(), path);
  fault_point("rename", path);
  if (::rename(temp.path().c_str(), path.c_str()) != 0) throw_errno(errno, path);
  temp.release();
  sync_folder(dir);
}

void set_mode(const fs::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) throw_errno(errno, path);
}

FolderSafety secure_agent_folder(const fs::path& dir, FolderRole role, bool repair) {
  FolderSafety result;
  // The checks and the repair act on one open folder, so a rename in between changes nothing.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
  if (role == FolderRole::below_root) flags |= O_NOFOLLOW;
  const int fd = ::open(dir.c_str(), flags);
  if (fd < 0) {
    const int error_number = errno;
    if (error_number == ENOENT) return result;
    struct stat entry {};
    result.safe = false;
    if (::lstat(dir.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
      result.problem = dir.string() + " is a symbolic link";
    } else if (error_number == ENOTDIR) {
      result.problem = dir.string() + " is not a folder";
    } else {
      result.problem = errno_message(error_number, dir.string());
    }
    return result;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result.safe = false;
    result.problem = errno_message(errno, dir.string());
    return result;
  }
  const uid_t me = ::geteuid();
  if (info.st_uid != me && info.st_uid != 0) {
    // Its owner can write it and change its mode whatever the mode says now.
    result.safe = false;
    result.problem = dir.string() + " belongs to user " + std::to_string(info.st_uid) +
                     ", not to this one (" + std::to_string(me) + ") or root";
    return result;
  }
  if ((info.st_mode & 0022) == 0) return result;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  result.problem = dir.string() + " has mode " + mode + ": the group or others can write it";
  if (!repair || info.st_uid != me) {
    result.safe = false;
    return result;
  }
  if (::fchmod(fd, info.st_mode & 07755) != 0) {
    result.safe = false;
    result.problem += "; chmod failed: " + errno_message(errno, dir.string());
    return result;
  }
  result.repaired = true;
  return result;
}

void make_agent_folder(const fs::path& dir, FolderRole) { make_dirs(dir); }

NewFile::NewFile(const fs::path& path) : path_(path), handle_(-1) {
  // O_EXCL makes the creation fail on any name that exists, a dangling symbolic link included.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw_errno(errno, path);
  handle_ = fd;
}

NewFile::~NewFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void NewFile::write(std::string_view data) {
  if (handle_ < 0) throw_errno(EBADF, path_);
  write_all(static_cast<int>(handle_), data, path_);
}

void NewFile::flush_and_close() {
  if (handle_ < 0) throw_errno(EBADF, path_);
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  sync_and_close(fd, path_);
}

void rename_durably(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno, from);
  sync_folder(to.parent_path());
  if (from.parent_path() != to.parent_path()) sync_folder(from.parent_path());
}

void set_file_fault_hook_for_testing(FileFaultHook hook) { fault_hook() = std::move(hook); }

}  // namespace quorvin
