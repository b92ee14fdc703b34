#pragma once
// The machine's fingerprint: identifiers of the installed system and of the firmware, recorded
// at enrolment and compared at every start to tell a copied data folder (a cloned machine, a
// restored image) from the machine it was enrolled on.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quorvin::identity {

// Component name -> value (trimmed, lower-case), readable components only. Names:
// "machine_id" and "product_uuid" (Linux), "machine_guid" and "firmware_uuid" (Windows),
// "platform_uuid" (macOS).
using Fingerprint = std::map<std::string, std::string>;

// This machine's fingerprint. Components that cannot be read (no permission, missing, a tool
// that fails) are left out. Any thread; never throws. On macOS it runs `ioreg` from PATH
// (a few seconds at most).
Fingerprint machine_fingerprint();

// A recorded component that is still readable and now has another value: the machine is a
// copy. Components missing on either side never count.
struct FingerprintChange {
  std::string component;
  std::string recorded;
  std::string current;
};
std::optional<FingerprintChange> changed_component(const Fingerprint& recorded,
                                                   const Fingerprint& current);

// "machine_id=…, product_uuid=…" for the log; "(nothing readable)" when empty.
std::string describe(const Fingerprint& fingerprint);

// The record in the data folder (JSON object of the components), written atomically with mode
// 0600 and read back. load gives nothing when the file does not exist, and throws ValueError
// when it does not parse; save throws FileSystemError.
void save_fingerprint(const std::filesystem::path& file, const Fingerprint& fingerprint);
std::optional<Fingerprint> load_fingerprint(const std::filesystem::path& file);

// The platform UUID in the output of `ioreg -rd1 -c IOPlatformExpertDevice`, normalised.
std::optional<std::string> platform_uuid_from_ioreg(const std::string& output);

// A component's value as read (white space around it dropped, lower-cased); nothing when empty.
std::optional<std::string> normalised_component(const std::string& raw);

// Test seam: a folder that stands for "/" when the Linux components are read (empty: "/").
void set_fingerprint_root_for_testing(const std::filesystem::path& root);
const std::filesystem::path& fingerprint_root();

}  // namespace quorvin::identity
