#pragma once
// The outcome of the latest renewal or re-enrolment attempt, kept in the data folder so that
// `quorvin doctor` and `status --json` can tell a failed renewal from a certificate that is only
// old. The record holds no secret: a kind, a time, an outcome, a reason and a serial.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "quorvin/common/json_util.hpp"
#include "quorvin/identity/certificate.hpp"

namespace quorvin::identity {

struct AttemptRecord {
  std::string kind;     // "renewal" (simplereenroll) or "enrolment_again" (simpleenroll)
  std::int64_t at = 0;  // when it was made, seconds since the epoch
  bool succeeded = false;
  std::string reason;              // why it failed (at most 500 bytes); empty when it succeeded
  std::string certificate_serial;  // upper-case hex serial of the certificate it was to replace
};

// DATA_DIR/renewal_attempt.json.
std::filesystem::path attempt_record_file();

// Replaces the record atomically and durably (mode 0600, as every file of the data folder's
// identity). A longer reason is cut at 500 bytes. Any thread; callers serialise writes. Throws
// FileSystemError.
void save_attempt_record(const AttemptRecord& record);

// The record; nothing when there is none. Throws ValueError when the file does not parse or a
// member is missing or of the wrong type, FileSystemError when it cannot be read. Any thread.
std::optional<AttemptRecord> load_attempt_record();

// The record as the JSON object `status --json` shows and the file holds: kind, at (RFC 3339),
// outcome ("succeeded" or "failed"), reason, certificate_serial.
Json attempt_record_json(const AttemptRecord& record);

// The failed attempt that makes `facts` a certificate whose renewal has failed: less than a
// tenth of its validity left at `now` and the record's last attempt, made for this certificate
// (its serial), failed. Nothing otherwise (also without a record, or one that does not load).
// Any thread; never throws.
std::optional<AttemptRecord> failed_renewal(const CertificateFacts& facts, std::int64_t now);

}  // namespace quorvin::identity
