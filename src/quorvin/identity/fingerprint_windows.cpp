// The Windows machine fingerprint: the installation's MachineGuid and the firmware's UUID.
#include <windows.h>

#include <string>

#include "quorvin/identity/fingerprint_os.hpp"
#include "quorvin/os/windows_text.hpp"

namespace quorvin::identity::fingerprint_os {

namespace {

// The first call, with no buffer, gives the size in bytes; the second reads the value.
// RRF_SUBKEY_WOW6464KEY picks the 64-bit registry view, so a 32-bit build reads the same value as
// a 64-bit one.
std::optional<std::string> machine_guid() {
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Cryptography";
  const DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY;
  DWORD bytes = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"MachineGuid", flags, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // One character to spare: 74 bytes give 37 + 1 = 38 characters, offered as 76 bytes. The wcsnlen
  // below cuts the terminators off, which would otherwise become part of the compared value.
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"MachineGuid", flags, nullptr, value.data(),
                     &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  return normalised_component(utf8_of(value));
}

std::optional<std::string> firmware_uuid() {
  const DWORD signature = (DWORD{'R'} << 24) | (DWORD{'S'} << 16) | (DWORD{'M'} << 8) | DWORD{'B'};
  const UINT size = ::GetSystemFirmwareTable(signature, 0, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::string table(size, '\0');
  // A table that changed size since the first call gives another number here, and the component is
  // left out.
  if (::GetSystemFirmwareTable(signature, 0, table.data(), size) != size) return std::nullopt;
  return firmware_uuid_from_smbios(table);
}

}  // namespace

Fingerprint native_components() {
  Fingerprint result;
  if (auto guid = machine_guid()) result["machine_guid"] = *guid;
  if (auto uuid = firmware_uuid()) result["firmware_uuid"] = *uuid;
  return result;
}

}  // namespace quorvin::identity::fingerprint_os
