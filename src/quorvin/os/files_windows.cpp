// Whole-file reads, atomic replacement, files created new and durable renames on Windows. A file
// whose mode keeps out the group and others (0600) is created with an access list of its own that
// lets in only the account the agent runs under and the administrators, so a secret is never
// readable by anyone else, not even for the moment between creating the file and restricting it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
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
#include "quorvin/os/windows_text.hpp"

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

std::string path_text(const fs::path& path) { return utf8_of(path.wstring()); }

[[noreturn]] void throw_error(DWORD error, const fs::path& path) {
  throw FileSystemError(windows_error_text(error, path), static_cast<int>(error));
}

[[noreturn]] void throw_last_error(const fs::path& path) { throw_error(::GetLastError(), path); }

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID_HANDLE_VALUE; }
  ~Handle() { close(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  bool close() {
    if (!valid()) return true;
    const bool ok = ::CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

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

// A mode without group and other bits marks a file only the agent may read.
bool is_private(unsigned mode) { return (mode & 077) == 0; }

// The SID of the account this process runs under, as text ("S-1-5-18" for LocalSystem).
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

DWORD attributes_of(const fs::path& path) { return ::GetFileAttributesW(path.c_str()); }

// Creates the folder `dir` with `security` (nullptr: the access rules of its parent), after
// its missing parents, which take the rules of theirs. Nothing when `dir` is a folder already
// (one made by someone else in between included). Throws FileSystemError when `dir` is
// something else or a folder cannot be made.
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

// Owns a SID from ConvertStringSidToSidW.
class Sid {
 public:
  Sid(const std::wstring& text, const fs::path& path) {
    if (!::ConvertStringSidToSidW(text.c_str(), &sid_)) throw_last_error(path);
  }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  ~Sid() {
    if (sid_ != nullptr) ::LocalFree(sid_);
  }
  PSID get() const { return sid_; }
  bool is(PSID other) const { return other != nullptr && ::EqualSid(sid_, other) != 0; }

 private:
  PSID sid_ = nullptr;
};

// The accounts that may have access to the agent's folders: LocalSystem, the administrators
// and the account this process runs under (LocalSystem again under the service manager).
struct AgentAccounts {
  explicit AgentAccounts(const fs::path& path)
      : system(L"SY", path), administrators(L"BA", path), me(current_user_sid(path), path) {}
  bool admits(PSID sid) const { return system.is(sid) || administrators.is(sid) || me.is(sid); }
  Sid system;
  Sid administrators;
  Sid me;
};

// The data folder's own list: full control for LocalSystem, the administrators and this
// account, handed down to every folder and file below; nothing taken from the folder above.
void make_data_root_descriptor(SecurityDescriptor& descriptor, const fs::path& path) {
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  const std::wstring me = current_user_sid(path);
  if (me != L"S-1-5-18") sddl += L"(A;OICI;FA;;;" + me + L")";
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              descriptor.out(), nullptr)) {
    throw_last_error(path);
  }
}

// Owns what GetNamedSecurityInfoW hands out.
struct NamedSecurity {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  NamedSecurity() = default;
  NamedSecurity(const NamedSecurity&) = delete;
  NamedSecurity& operator=(const NamedSecurity&) = delete;
  ~NamedSecurity() {
    if (descriptor != nullptr) ::LocalFree(descriptor);
  }
};

// What is wrong with a folder's owner and access list for `role`; empty when nothing is.
std::string access_problem(const NamedSecurity& security, FolderRole role,
                           const AgentAccounts& accounts) {
  if (!accounts.admits(security.owner)) return "belongs to an account other than the agent's";
  if (security.dacl == nullptr) return "has no access list: everyone may change it";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(security.descriptor, &control, &revision)) {
    return "has an access list that cannot be read";
  }
  if (role == FolderRole::data_root && (control & SE_DACL_PROTECTED) == 0) {
    return "takes access rules from the folder above it";
  }
  const DWORD handed_down = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  bool system_full = false;
  bool administrators_full = false;
  for (DWORD index = 0; index < security.dacl->AceCount; ++index) {
    void* entry = nullptr;
    if (!::GetAce(security.dacl, index, &entry)) return "has an access list that cannot be read";
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;  // takes nothing away from safety
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return "has an access entry of another kind";
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (!accounts.admits(sid)) return "gives access to an account other than the agent's";
    const bool full = (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS &&
                      (header->AceFlags & handed_down) == handed_down &&
                      (header->AceFlags & INHERIT_ONLY_ACE) == 0;
    if (full && accounts.system.is(sid)) system_full = true;
    if (full && accounts.administrators.is(sid)) administrators_full = true;
  }
  if (role == FolderRole::data_root && !(system_full && administrators_full)) {
    return "does not give SYSTEM and the administrators full control over everything in it";
  }
  return "";
}

}  // namespace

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

FolderSafety secure_agent_folder(const fs::path& dir, FolderRole role, bool repair) {
  FolderSafety result;
  const DWORD attributes = attributes_of(dir);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return result;
    result.safe = false;
    result.problem = windows_error_text(error, dir);
    return result;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    result.safe = false;
    result.problem = path_text(dir) + " is not a folder";
    return result;
  }
  if (role == FolderRole::below_root && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    result.safe = false;
    result.problem = path_text(dir) + " is a link or junction";
    return result;
  }
  try {
    const AgentAccounts accounts(dir);
    std::wstring name = dir.wstring();
    std::string problem;
    {
      NamedSecurity security;
      const DWORD error = ::GetNamedSecurityInfoW(
          name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &security.owner, nullptr, &security.dacl, nullptr, &security.descriptor);
      if (error != ERROR_SUCCESS) throw_error(error, dir);
      problem = access_problem(security, role, accounts);
      if (problem.empty()) return result;
      const bool foreign_owner = !accounts.admits(security.owner);
      result.problem = path_text(dir) + " " + problem;
      if (!repair) {
        result.safe = false;
        return result;
      }
      // An owner may always rewrite the list: a foreign one is replaced by this account.
      if (foreign_owner) {
        const DWORD owned =
            ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                    accounts.me.get(), nullptr, nullptr, nullptr);
        if (owned != ERROR_SUCCESS) throw_error(owned, dir);
      }
    }
    DWORD error = ERROR_SUCCESS;
    if (role == FolderRole::data_root) {
      SecurityDescriptor descriptor;
      make_data_root_descriptor(descriptor, dir);
      BOOL present = FALSE, defaulted = FALSE;
      PACL dacl = nullptr;
      if (!::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
        throw_last_error(dir);
      }
      error =
          ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr);
    } else {
      // No entries of its own: only what the data folder hands down.
      ACL empty{};
      if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) throw_last_error(dir);
      error =
          ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &empty, nullptr);
    }
    if (error != ERROR_SUCCESS) throw_error(error, dir);
    result.repaired = true;
  } catch (const std::exception& error) {
    result.safe = false;
    result.repaired = false;
    result.problem +=
        (result.problem.empty() ? "" : "; repair failed: ") + std::string(error.what());
  }
  return result;
}

void make_agent_folder(const fs::path& dir, FolderRole role) {
  if (role == FolderRole::below_root || dir.empty() ||
      attributes_of(dir) != INVALID_FILE_ATTRIBUTES) {
    make_dirs(dir);
    return;
  }
  SecurityDescriptor descriptor;
  make_data_root_descriptor(descriptor, dir);
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  create_folder(dir, &security);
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
