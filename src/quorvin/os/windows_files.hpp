#pragma once
// The pieces the Windows file layer's two files share (files_windows.cpp, which defines them, and
// folder_access_windows.cpp): errors named after a path, owned handles (which the process code
// uses too) and security descriptors, the agent's account, and folder creation. Compiled on
// Windows only; internal to the os module.
#include <windows.h>

#include <filesystem>
#include <string>

namespace quorvin::windows_files {

// Owns a file, process, job, thread or pipe handle; closed when it goes or is reset. One owner,
// one thread at a time.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset(other.handle_);
      other.handle_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  ~Handle() { close(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  // Closes the handle held; false when CloseHandle failed.
  bool close() {
    if (!valid()) return true;
    const bool ok = ::CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }
  // Closes the handle held and takes `handle` instead.
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    close();
    handle_ = handle;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Owns a self-relative security descriptor from the SDDL conversion.
class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  PSECURITY_DESCRIPTOR* out() { return &descriptor_; }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// The path as UTF-8, for messages.
std::string path_text(const std::filesystem::path& path);

// Throw FileSystemError with the system's text of `error` (or of the last error) and `path`.
[[noreturn]] void throw_error(DWORD error, const std::filesystem::path& path);
[[noreturn]] void throw_last_error(const std::filesystem::path& path);

// The SID of the account this process runs under, as text ("S-1-5-18" for LocalSystem).
// Throws FileSystemError naming `path` when the process's token cannot be read.
std::wstring current_user_sid(const std::filesystem::path& path);

// GetFileAttributesW of `path` (INVALID_FILE_ATTRIBUTES when it does not exist or cannot be read).
DWORD attributes_of(const std::filesystem::path& path);

// Creates the folder `dir` with `security` (nullptr: the access rules of its parent), after
// its missing parents, which take the rules of theirs. Nothing when `dir` is a folder already
// (one made by someone else in between included). Throws FileSystemError when `dir` is
// something else or a folder cannot be made.
void create_folder(const std::filesystem::path& dir, SECURITY_ATTRIBUTES* security);

}  // namespace quorvin::windows_files
