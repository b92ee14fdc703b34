// Whether the agent's folders on Windows are safe: their owner and access lists admit only
// LocalSystem, the administrators and the agent's own account; the repair of one that is not,
// and the data folder made with its own protected list.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "quorvin/os/system_windows.hpp"
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <string>

#include "quorvin/os/files.hpp"
#include "quorvin/os/windows_files.hpp"
#include "quorvin/os/windows_text.hpp"

namespace quorvin {

namespace fs = std::filesystem;
using namespace windows_files;

namespace {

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

}  // namespace quorvin
