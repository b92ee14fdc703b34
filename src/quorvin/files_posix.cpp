/*
 * Reads whole files, creates folder chains and replaces files through POSIX calls, turning
 * failures into exceptions built from errno. A replacement goes into a temporary file beside the
 * target, is flushed and closed, and only then renamed over it, so the path shows either the old
 * content or the new. TempFile owns the temporary until that rename and removes it if an exception
 * comes first. A process-wide hook, empty by default, is called before the write, sync and rename
 * steps.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "quorvin/errors.hpp"
#include "quorvin/files.hpp"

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
  int close() {
    const int result = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close a number that may since belong
    // to another file.
    fd_ = -1;
    return result;
  }
  void release() { path_.clear(); }

 private:
  int fd_;
  fs::path path_;
};

// Makes the rename itself durable. Failures are ignored because the new file is already in place.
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
    // Saved at once, before another call can overwrite it.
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
  // The second test ends the recursion at the root, which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) make_dirs(dir.parent_path(), mode);
  // EEXIST is accepted because another process may create the folder after the stat above.
  if (::mkdir(dir.c_str(), mode.value_or(0755)) != 0 && errno != EEXIST) throw_errno(errno, dir);
  // mkdir applies the umask; a requested mode is exact.
  if (mode && ::chmod(dir.c_str(), *mode) != 0) throw_errno(errno, dir);
}

void write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  const fs::path dir = path.parent_path();
  // The temporary sits in the target's folder because rename cannot cross file systems.
  std::string pattern = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp creates the file with mode 0600, the strictest any file of ours needs.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw_errno(errno, path);
  TempFile temp(fd, pattern);
  if (::fchmod(temp.fd(), mode) != 0) throw_errno(errno, path);

  fault_point("write", path);
  const char* cursor = data.data();
  size_t left = data.size();
  while (left > 0) {
    // A write may take only part of the data, hence the loop.
    const ssize_t written = ::write(temp.fd(), cursor, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, path);
    }
    cursor += written;
    left -= static_cast<size_t>(written);
  }
  fault_point("sync", path);
  // Flushed before the rename, or a crash could leave the new name with incomplete content.
  if (::fsync(temp.fd()) != 0) throw_errno(errno, path);
  if (temp.close() != 0) throw_errno(errno, path);
  fault_point("rename", path);
  if (::rename(temp.path().c_str(), path.c_str()) != 0) throw_errno(errno, path);
  temp.release();
  sync_folder(dir);
}

void set_mode(const fs::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) throw_errno(errno, path);
}

void set_file_fault_hook_for_testing(FileFaultHook hook) { fault_hook() = std::move(hook); }

}  // namespace quorvin
