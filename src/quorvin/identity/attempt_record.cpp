// The record of the latest renewal or re-enrolment attempt: written and read here only.
#include "quorvin/identity/attempt_record.hpp"

#include <chrono>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/json_util.hpp"
#include "quorvin/common/utc_time.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/identity/renewal.hpp"
#include "quorvin/os/files.hpp"

namespace quorvin::identity {

namespace {

// Keeps one attempt record as a JSON file and turns it into a verdict on the current certificate.
// Saving and the status view share to_json, so both show the same members, and loading reverses
// that layout with strict checks. failed_renewal sits on top: it asks renewal_overdue first, then
// loads the record and compares its serial with the certificate's. Loading reports a damaged
// record by throwing, while failed_renewal turns that into no result.
constexpr std::size_t MAX_REASON = 500;

Json to_json(const AttemptRecord& record) {
  return Json::object({{"kind", record.kind},
                       {"at", utc_text(std::chrono::sys_seconds{std::chrono::seconds{record.at}})},
                       {"outcome", record.succeeded ? "succeeded" : "failed"},
                       {"reason", record.reason.substr(0, MAX_REASON)},
                       {"certificate_serial", record.certificate_serial}});
}

std::string text_member(const Json& record, const char* name) {
  const auto it = record.find(name);
  // A missing member and one of another type get the same error, so null or a number never passes
  // as text.
  if (it == record.end() || !it->is_string()) {
    throw ValueError(std::string("the renewal attempt record has no text '") + name + "'");
  }
  return it->get<std::string>();
}

}  // namespace

std::filesystem::path attempt_record_file() { return data_dir() / "renewal_attempt.json"; }

void save_attempt_record(const AttemptRecord& record) {
  write_file_atomic(attempt_record_file(), to_wire_json(to_json(record)) + "\n", 0600);
}

std::optional<AttemptRecord> load_attempt_record() {
  std::string text;
  try {
    text = read_file(attempt_record_file());
  } catch (const FileNotFoundError&) {
    // No file means no attempt was recorded; other read failures go on to the caller.
    return std::nullopt;
  }
  Json json;
  try {
    json = parse_json(text);
  } catch (const std::exception& error) {
    throw ValueError("the renewal attempt record does not parse: " + std::string(error.what()));
  }
  if (!json.is_object()) throw ValueError("the renewal attempt record is not an object");
  AttemptRecord record;
  record.kind = text_member(json, "kind");
  record.at = parse_utc_time(text_member(json, "at")).time_since_epoch().count();
  const std::string outcome = text_member(json, "outcome");
  // Checked before the comparison below, which would otherwise read any unknown word as a failure.
  if (outcome != "succeeded" && outcome != "failed") {
    throw ValueError("the renewal attempt record's outcome is neither succeeded nor failed");
  }
  record.succeeded = outcome == "succeeded";
  record.reason = text_member(json, "reason");
  record.certificate_serial = text_member(json, "certificate_serial");
  return record;
}

Json attempt_record_json(const AttemptRecord& record) { return to_json(record); }

std::optional<AttemptRecord> failed_renewal(const CertificateFacts& facts, std::int64_t now) {
  if (!renewal_overdue(facts, now)) return std::nullopt;
  std::optional<AttemptRecord> last;
  try {
    last = load_attempt_record();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A record made for an earlier certificate has another serial and says nothing about this one.
  // The match is exact text, so savers must use the same form as serial_hex.
  if (!last || last->succeeded || last->certificate_serial != facts.serial_hex) return std::nullopt;
  return last;
}

}  // namespace quorvin::identity
