// The device records, the ledger of issued device certificates and the revocation list.
#include "devplatform/registry.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "devplatform/log.hpp"
#include "devplatform/releases.hpp"
#include "quorvin/os/files.hpp"

namespace orlimo::devplatform {

namespace fs = std::filesystem;

namespace {

quorvin::Json to_json(const CertificateRecord& record) {
  quorvin::Json json = {{"serial", record.serial},
                        {"device_id", record.device_id},
                        {"issued_through", record.issued_through},
                        {"issued_at", iso_utc(record.issued_at)},
                        {"not_before", iso_utc(record.not_before)},
                        {"not_after", iso_utc(record.not_after)}};
  // The member is written only for a revoked certificate. Its mere presence is what from_json
  // takes as the mark.
  if (record.revoked_at) json["revoked_at"] = iso_utc(*record.revoked_at);
  return json;
}

// Reads a ledger record leniently where it can. A missing member or one that is not a string
// counts as empty text, but without serial, device id and both validity dates there is no record.
std::optional<CertificateRecord> from_json(const quorvin::Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  CertificateRecord record;
  record.serial = text("serial");
  record.device_id = text("device_id");
  record.issued_through = text("issued_through");
  const auto issued = parse_iso_utc(text("issued_at"));
  const auto before = parse_iso_utc(text("not_before"));
  const auto after = parse_iso_utc(text("not_after"));
  if (record.serial.empty() || record.device_id.empty() || !before || !after) return std::nullopt;
  // An absent or unreadable issue time falls back to the start of validity, so the record still
  // has a place in the order by age.
  record.issued_at = issued.value_or(*before);
  record.not_before = *before;
  record.not_after = *after;
  if (json.contains("revoked_at")) {
    // A mark that does not read still revokes: the certificate was meant to be refused.
    record.revoked_at = parse_iso_utc(text("revoked_at")).value_or(record.not_before);
  }
  return record;
}

}  // namespace

std::string iso_utc(std::time_t time) {
  std::tm tm{};
  gmtime_r(&time, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // The text is 20 characters plus the terminator, well within the buffer.
  return buffer;
}

std::optional<std::time_t> parse_iso_utc(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // strptime stops after the pattern, so the end is checked as well: "2026-01-31T12:00:00Z"
  // passes, but the same text with anything after the Z is refused.
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// The authority is kept by reference and must outlive the registry.
DeviceRegistry::DeviceRegistry(StateLayout state, const CertificateAuthority& ca,
                               std::chrono::seconds lifetime)
    : state_(std::move(state)), ca_(ca), lifetime_(lifetime) {}

// Takes the mutex itself, unlike the other methods, so a caller already holding mutex() would
// deadlock.
void DeviceRegistry::open() {
  std::lock_guard hold(mutex_);
  quorvin::make_dirs(state_.certificates_dir(), 0700);
  std::error_code error;
  // With the error code, a devices folder that does not exist yet gives an empty loop instead of
  // an exception.
  for (const auto& entry : fs::directory_iterator(state_.devices_dir(), error)) {
    if (entry.path().extension() != ".json") continue;
    try {
      const quorvin::Json record = quorvin::parse_json(quorvin::read_file(entry.path()));
      const std::string pem = record.value("certificate", "");
      if (pem.empty()) continue;
      const CertificateFacts facts = certificate_facts(pem);
      // An existing ledger record wins. Writing it again from the device record would lose its
      // revocation mark and issue details.
      if (certificate(facts.serial)) continue;
      // The real time of issue is not known here, so the start of validity stands in for it. The
      // device id comes from the certificate's CN, not from the file name.
      save_certificate({facts.serial, facts.common_name, "on record", facts.not_before,
                        facts.not_before, facts.not_after, std::nullopt});
    } catch (const std::exception& e) {
      // One bad record is logged and passed over, so it does not keep the others out of the ledger
      // or stop the start.
      log_line("Device record " + entry.path().string() + " left out of the ledger: " + e.what());
    }
  }
  // Runs even when nothing was added, so the list file exists and agrees with the ledger from the
  // start.
  write_revocation_list();
}

std::optional<quorvin::Json> DeviceRegistry::device(const std::string& device_id) const {
  const fs::path path = state_.devices_dir() / (device_id + ".json");
  // The name check comes first and short-circuits, so an id containing a slash never reaches the
  // file system.
  if (!is_safe_name(device_id) || !fs::exists(path)) return std::nullopt;
  try {
    quorvin::Json record = quorvin::parse_json(quorvin::read_file(path));
    if (record.is_object()) return record;
  } catch (const std::exception&) {
  }
  // The empty object separates a known device with an unreadable record from an unknown one;
  // revoke relies on this to carry on.
  return quorvin::Json::object();
}

void DeviceRegistry::save_device(const std::string& device_id, const quorvin::Json& record) {
  // Reading treats a bad id as unknown, but writing throws, because silently dropping the record
  // would hide the loss from the caller.
  if (!is_safe_name(device_id)) throw std::invalid_argument("not a device id: " + device_id);
  quorvin::make_dirs(state_.devices_dir(), 0700);
  quorvin::write_file_atomic(state_.devices_dir() / (device_id + ".json"),
                             quorvin::to_indented_json(record) + "\n", 0600);
}

IssuedCert DeviceRegistry::issue(const std::string& device_id, const std::string& through,
                                 const std::optional<std::string>& public_key_der) {
  IssuedCert issued = public_key_der
                          ? ca_.issue_client_for_key(*public_key_der, device_id, lifetime_)
                          : ca_.issue_client(device_id, lifetime_);
  // The serial is drawn at random while the certificate is made, so it is read back from the
  // finished PEM. If saving the record throws, the certificate is not returned.
  const CertificateFacts facts = certificate_facts(issued.cert_pem);
  // Recorded before it is handed out: no certificate in a device's hands is unknown here.
  save_certificate({facts.serial, device_id, through, std::time(nullptr), facts.not_before,
                    facts.not_after, std::nullopt});
  log_line("Certificate " + facts.serial + " issued to " + device_id + " (" + through +
           "), valid until " + iso_utc(facts.not_after));
  return issued;
}

// One file per serial, replaced as a whole. The same call therefore creates a record and later
// adds its revocation mark.
void DeviceRegistry::save_certificate(const CertificateRecord& record) {
  quorvin::make_dirs(state_.certificates_dir(), 0700);
  quorvin::write_file_atomic(state_.certificates_dir() / (record.serial + ".json"),
                             quorvin::to_indented_json(to_json(record)) + "\n", 0600);
}

std::optional<CertificateRecord> DeviceRegistry::certificate(const std::string& serial) const {
  const fs::path path = state_.certificates_dir() / (serial + ".json");
  if (!is_safe_name(serial) || !fs::exists(path)) return std::nullopt;
  try {
    auto record = from_json(quorvin::parse_json(quorvin::read_file(path)));
    // The record must name the serial its file is called after, so a file copied or renamed to
    // another serial does not count.
    if (record && record->serial == serial) return record;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Reads the whole folder on each call and keeps no cache, so a record just saved is seen at once.
// Records that certificate() does not accept are left out.
std::vector<CertificateRecord> DeviceRegistry::all_certificates() const {
  std::vector<CertificateRecord> records;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(state_.certificates_dir(), error)) {
    if (entry.path().extension() != ".json") continue;
    // The stem is the serial: "0A3F.json" is looked up as "0A3F".
    if (auto record = certificate(entry.path().stem().string())) records.push_back(*record);
  }
  // Oldest first. Records with the same issue time have no fixed order among themselves.
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.issued_at < b.issued_at; });
  return records;
}

std::vector<CertificateRecord> DeviceRegistry::certificates_of(const std::string& device_id) const {
  std::vector<CertificateRecord> records = all_certificates();
  std::erase_if(records, [&](const auto& record) { return record.device_id != device_id; });
  return records;
}

bool DeviceRegistry::holds_valid_certificate(const std::string& device_id, std::time_t now) const {
  const auto records = certificates_of(device_id);
  return std::any_of(records.begin(), records.end(), [&](const CertificateRecord& record) {
    // The end is exclusive: with a not_after of 1000, 999 still counts as valid and 1000 does not.
    return !record.revoked_at && record.not_before <= now && now < record.not_after;
  });
}

// Works from the ledger outwards: certificates first, then the device record, then the list, which
// is built from what was just saved. After a failure part way, a second call skips the
// certificates already marked and still rewrites the list.
std::optional<int> DeviceRegistry::revoke(const std::string& device_id) {
  std::optional<quorvin::Json> record = device(device_id);
  if (!record) return std::nullopt;
  const std::time_t now = std::time(nullptr);
  int revoked = 0;
  for (CertificateRecord certificate : certificates_of(device_id)) {
    // Keeps the original revocation time and leaves it out of the count: three certificates with
    // one already revoked give 2.
    if (certificate.revoked_at) continue;
    certificate.revoked_at = now;
    save_certificate(certificate);
    ++revoked;
  }
  (*record)["revoked_at"] = iso_utc(now);
  // Done even when no certificate was left to revoke, so the device itself carries the mark.
  save_device(device_id, *record);
  write_revocation_list();
  log_line("Device " + device_id + " revoked: " + std::to_string(revoked) + " certificate(s)");
  return revoked;
}

void DeviceRegistry::write_revocation_list() {
  std::vector<RevokedSerial> revoked;
  for (const CertificateRecord& record : all_certificates()) {
    // Expired certificates are not filtered out, so a revoked one stays on the list for as long as
    // its ledger record exists.
    if (record.revoked_at) revoked.push_back({record.serial, *record.revoked_at});
  }
  quorvin::write_file_atomic(state_.crl(), ca_.revocation_list(revoked), 0644);
}

}  // namespace orlimo::devplatform
