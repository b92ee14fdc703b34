// Whole-file reads, atomic replacement, files created new and durable renames on Windows. A file
// whose mode keeps out the group and others (0600) is created with an access list of its own that
// lets in only the account the agent runs under and the administrators, so a secret is never
// readable by anyone else, not even for the moment between creating the file and restricting it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "quorvin/os/system_windows.hpp"
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/new_file.hpp"
#include "quorvin/os/windows_files.hpp"
#include "quorvin/os/windows_text.hpp"

namespace quorvin {

namespace fs = std::filesystem;
using namespace windows_files;

namespace {

FileFaultHook& fault_hook() {
  static FileFaultHook hook;
  return hook;
}

void fault_point(std::string_view step, const fs::path& path) {
  if (fault_hook()) fault_hook()(step, path);
}

// Writes all of `data` to `file`, in pieces of at most 1 GiB. Throws FileSystemError naming
// `path`.
void write_all(HANDLE file, std::string_view data, const fs::path& path) {
  const char* cursor = data.data();
  size_t left = data.size();
  while (left > 0) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, cursor, piece, &written, nullptr)) throw_last_error(path);
    cursor += written;
    left -= written;
  }
}

// Flushes `file` to the disk and closes it. Throws FileSystemError naming `path` when either
// fails; after a failed flush the handle is still open, and its owner closes it.
void sync_and_close(Handle& file, const fs::path& path) {
  if (!::FlushFileBuffers(file.get())) throw_last_error(path);
  if (!file.close()) throw_last_error(path);
}

// A mode without group and other bits marks a file only the agent may read.
bool is_private(unsigned mode) { return (mode & 077) == 0; }

// Full control for the agent's account and the administrators, nobody else, and nothing
// inherited from the folder.
void make_private_descriptor(SecurityDescriptor& descriptor, const fs::path& path) {
  const std::wstring sddl = L"D:P(A;;FA;;;" + current_user_sid(path) + L")(A;;FA;;;BA)";
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              descriptor.out(), nullptr)) {
    throw_last_error(path);
  }
}

std::wstring random_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static const wchar_t digits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
  std::wstring suffix;
  for (int i = 0; i < 8; ++i) suffix += digits[generator() % 36];
  return suffix;
}

// Creates the temporary file beside `path` (never one that exists), with `security` if given.
Handle create_temporary(const fs::path& path, SECURITY_ATTRIBUTES* security, fs::path& temp) {
  const fs::path dir = path.parent_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = dir / (L"." + path.filename().wstring() + L".tmp-" + random_suffix());
    Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid()) return file;
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) throw_error(error, path);
  }
  throw_error(ERROR_FILE_EXISTS, path);
}

}  // namespace

namespace windows_files {

std::string path_text(const fs::path& path) { return utf8_of(path.wstring()); }

void throw_error(DWORD error, const fs::path& path) {
  throw FileSystemError(windows_error_text(error, path), static_cast<int>(error));
}

void throw_last_error(const fs::path& path) { throw_error(::GetLastError(), path); }

std::wstring current_user_sid(const fs::path& path) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) throw_last_error(path);
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    throw_last_error(path);
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) throw_last_error(path);
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

DWORD attributes_of(const fs::path& path) { return ::GetFileAttributesW(path.c_str()); }

void create_folder(const fs::path& dir, SECURITY_ATTRIBUTES* security) {
  if (dir.empty()) return;
  const DWORD attributes = attributes_of(dir);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return;
    throw_error(ERROR_ALREADY_EXISTS, dir);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir && dir.has_relative_path()) {
    create_folder(dir.parent_path(), nullptr);
  }
  if (!::CreateDirectoryW(dir.c_str(), security)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS || !(attributes_of(dir) & FILE_ATTRIBUTE_DIRECTORY)) {
      throw_error(error, dir);
    }
  }
}

}  // namespace windows_files

std::string read_file(const fs::path& path) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      throw FileNotFoundError(errno_message(ENOENT, path_text(path)));
    }
    throw_error(error, path);
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) throw_last_error(path);
    if (got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

void make_dirs(const fs::path& dir, std::optional<unsigned>) {
  // Mode bits do not exist here; a new folder takes the access rules of its parent.
  create_folder(dir, nullptr);
}

void write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  SecurityDescriptor descriptor;
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (is_private(mode)) {
    make_private_descriptor(descriptor, path);
    security.lpSecurityDescriptor = descriptor.get();
  }
  fs::path temp;
  Handle file = create_temporary(path, is_private(mode) ? &security : nullptr, temp);
  bool placed = false;
  try {
    fault_point("write", path);
    write_all(file.get(), data, path);
    fault_point("sync", path);
    sync_and_close(file, path);
    fault_point("rename", path);
    // The temporary file keeps its own access list when it takes the target's name.
    if (!::MoveFileExW(temp.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      throw_last_error(path);
    }
    placed = true;
  } catch (...) {
    file.close();
    if (!placed) ::DeleteFileW(temp.c_str());
    throw;
  }
}

void set_mode(const fs::path& path, unsigned mode) {
  // Only the owner-only modes mean something here: they restrict the file's access list.
  if (!is_private(mode)) return;
  SecurityDescriptor descriptor;
  make_private_descriptor(descriptor, path);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
    throw_last_error(path);
  }
  std::wstring name = path.wstring();
  const DWORD error = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  if (error != ERROR_SUCCESS) throw_error(error, path);
}

NewFile::NewFile(const fs::path& path) : path_(path), handle_(-1) {
  // CREATE_NEW fails with ERROR_FILE_EXISTS on any name that exists, a link included.
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw_last_error(path);
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

NewFile::~NewFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void NewFile::write(std::string_view data) {
  if (handle_ == -1) throw_error(ERROR_INVALID_HANDLE, path_);
  write_all(reinterpret_cast<HANDLE>(handle_), data, path_);
}

void NewFile::flush_and_close() {
  if (handle_ == -1) throw_error(ERROR_INVALID_HANDLE, path_);
  Handle file(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  sync_and_close(file, path_);
}

void rename_durably(const fs::path& from, const fs::path& to) {
  // MOVEFILE_WRITE_THROUGH returns only once the move is on the disk.
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw_last_error(from);
  }
}

void set_file_fault_hook_for_testing(FileFaultHook hook) { fault_hook() = std::move(hook); }

std::string utf8_of(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
  }
  return out;
}

std::string windows_error_text(DWORD error, const fs::path& path) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) message = L"error " + std::to_wstring(error);
  return "[WinError " + std::to_string(error) + "] " + utf8_of(message) + ": " +
         quoted_form(path_text(path));
}

}  // namespace quorvin
