#pragma once
// The system-specific part of the machine fingerprint (fingerprint_linux/_windows/_darwin).
#include <optional>
#include <string>
#include <string_view>

#include "quorvin/identity/fingerprint.hpp"

namespace quorvin::identity::fingerprint_os {

// The components this system reads with its own calls; empty where a tool is used instead
// (macOS: fingerprint.cpp runs ioreg). Never throws.
Fingerprint native_components();

// The system UUID of the SMBIOS "System Information" structure (type 1) in a raw SMBIOS table
// as Windows returns it (GetSystemFirmwareTable 'RSMB': an 8-byte header, then the
// structures), in the form Windows shows it, lower-cased. Nothing when the table holds none, or
// the firmware left it unset (all zero or all FF bytes). Portable, so Linux tests drive it.
std::optional<std::string> firmware_uuid_from_smbios(std::string_view table);

}  // namespace quorvin::identity::fingerprint_os
