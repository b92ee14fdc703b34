#pragma once
// The devices the platform knows and every device certificate it issued: the device records
// (devices/<id>.json), one ledger record per certificate (certificates/<serial>.json), device
// revocation, and the revocation list the broker is given (ca/crl.pem).
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devplatform/pki.hpp"
#include "devplatform/state.hpp"
#include "quorvin/common/json_util.hpp"

namespace orlimo::devplatform {

// One issued device certificate.
struct CertificateRecord {
  std::string serial;          // upper-case hexadecimal
  std::string device_id;       // its subject CN
  std::string issued_through;  // "register", "simpleenroll", "simplereenroll" or "on record"
  std::time_t issued_at = 0;
  std::time_t not_before = 0;
  std::time_t not_after = 0;
  std::optional<std::time_t> revoked_at;
};

class DeviceRegistry {
 public:
  // `lifetime` is given to every device certificate issued from here.
  DeviceRegistry(StateLayout state, const CertificateAuthority& ca, std::chrono::seconds lifetime);

  // At start, before the broker: records the certificates of device records that have no
  // ledger record yet (folders from before the ledger) and writes the revocation list.
  // Throws std::runtime_error when the folders cannot be written.
  void open();

  // Every call below needs this held: one change to the records at a time.
  std::mutex& mutex() { return mutex_; }

  // The device's record, or nothing for an unknown id (an unreadable record counts as an
  // empty object, as enrolment always treated it).
  std::optional<quorvin::Json> device(const std::string& device_id) const;
  void save_device(const std::string& device_id, const quorvin::Json& record);

  // Issues a certificate with CN = device id (with a new key when `public_key_der` is absent)
  // and records it in the ledger. The device record is the caller's to update.
  IssuedCert issue(const std::string& device_id, const std::string& through,
                   const std::optional<std::string>& public_key_der = std::nullopt);

  std::optional<CertificateRecord> certificate(const std::string& serial) const;
  std::vector<CertificateRecord> certificates_of(const std::string& device_id) const;

  // Whether the device holds a certificate that is neither expired nor revoked at `now`.
  bool holds_valid_certificate(const std::string& device_id, std::time_t now) const;

  // Revokes every certificate of the device not yet revoked, marks the record, and rewrites the
  // revocation list. Gives how many were revoked; nothing for an unknown device.
  std::optional<int> revoke(const std::string& device_id);

  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  void save_certificate(const CertificateRecord& record);
  std::vector<CertificateRecord> all_certificates() const;
  void write_revocation_list();

  StateLayout state_;
  const CertificateAuthority& ca_;
  std::chrono::seconds lifetime_;
  std::mutex mutex_;
};

// UTC text of a Unix time ("2026-01-31T12:00:00Z") and back; nothing for other text.
std::string iso_utc(std::time_t time);
std::optional<std::time_t> parse_iso_utc(const std::string& text);

}  // namespace orlimo::devplatform
