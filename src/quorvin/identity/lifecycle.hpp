#pragma once
// The identity's life cycle in the data folder: the fingerprint recorded at enrolment, a copied
// identity moved aside (previous_identity/<old device id>/) when the machine is not the one it
// was enrolled on, and the reset an image builder runs before capturing a machine.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvin/config/config.hpp"
#include "quorvin/identity/certificate.hpp"
#include "quorvin/identity/fingerprint.hpp"

namespace quorvin::identity {

// DATA_DIR/machine_fingerprint.json and DATA_DIR/previous_identity.
std::filesystem::path fingerprint_file();
std::filesystem::path previous_identity_dir();

// The certificate and key on record: the configuration's paths, else DATA_DIR/mqtt/client.crt
// and client.key (where enrolment puts them). Takes the configuration's lock.
std::filesystem::path certificate_path(const QuorvinConfig& config);
std::filesystem::path key_path(const QuorvinConfig& config);

// The facts of the certificate on record (a staged renewal not counted); nothing when it is
// missing or does not parse. Any thread; never throws.
std::optional<CertificateFacts> certificate_on_record(const QuorvinConfig& config);

// What a start found when it compared the machine with the recorded fingerprint.
struct CopyFinding {
  Fingerprint recorded;
  Fingerprint current;
  FingerprintChange change;
};

// Compares `current` with the record. Nothing when there is no record, when it does not parse
// (the caller logs `record_problem`), or when no recorded component that is still readable
// changed. Any thread; never throws.
std::optional<CopyFinding> detect_copy(const Fingerprint& current,
                                       std::string* record_problem = nullptr);

// Records `current` as the machine this identity was enrolled on, when no record exists yet
// (a record is only ever replaced by a reset or a move aside). True when written. Throws
// FileSystemError.
bool record_fingerprint_once(const Fingerprint& current);

// Moves the copied identity aside and gives the record a new device id: the certificate and key
// (and what a switch staged) first, so that nothing can connect with them, then config.json and
// device_id with a new identifier (the old one kept in the folder's device_id), then the
// fingerprint record. A crash part-way leaves a record that the next start finds changed again,
// which finishes the move; the renewal attempt record goes last. Takes the configuration's lock.
// Gives the new device id. Throws FileSystemError (what was moved stays moved).
std::string move_identity_aside(QuorvinConfig& config);

// Removes the device id (config.json's and the device_id file), the certificate and key (and
// what a switch staged), the fingerprint record and the renewal attempt record; every other
// setting stays. Gives the paths
// it removed, in that order; nothing for what was not there. Takes the configuration's lock.
// Throws FileSystemError.
std::vector<std::filesystem::path> reset_identity(QuorvinConfig& config);

}  // namespace quorvin::identity
