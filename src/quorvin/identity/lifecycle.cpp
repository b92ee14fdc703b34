// The fingerprint record, moving a copied identity aside, and the reset for golden images.
#include "quorvin/identity/lifecycle.hpp"

#include <system_error>

#include "quorvin/common/errors.hpp"
#include "quorvin/identity/attempt_record.hpp"
#include "quorvin/identity/pair_store.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/new_file.hpp"

namespace quorvin::identity {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& path) {
  // Looks at the link itself, not its target, so a dangling link counts as present and is moved
  // like a file.
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Removes `path` when it is there; true when it was. Throws FileSystemError.
bool remove_if_present(const fs::path& path) {
  std::error_code error;
  // A missing path is no error for fs::remove: it gives false and leaves the error clear.
  const bool removed = fs::remove(path, error);
  if (error) throw FileSystemError(errno_message(error.value(), path.string()), error.value());
  return removed;
}

// A folder name made of the id's own safe characters; anything else becomes "_".
std::string folder_name(const std::string& device_id) {
  std::string name;
  for (const char c : device_id) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    // Works byte by byte: "a/b:1" becomes "a_b_1", and a two-byte UTF-8 letter becomes "__".
    name += safe ? c : '_';
  }
  // "." and ".." pass the character check but would name previous_identity itself or the data
  // folder.
  if (name.empty() || name == "." || name == "..") name = "unknown";
  return name;
}

}  // namespace

fs::path fingerprint_file() { return data_dir() / "machine_fingerprint.json"; }
fs::path previous_identity_dir() { return data_dir() / "previous_identity"; }

fs::path certificate_path(const QuorvinConfig& config) {
  // move_identity_aside and reset_identity call this with the lock already held, so it has to be
  // one that the same thread can take again.
  std::lock_guard hold(config.lock);
  return config.mqtt_cert_path.empty() ? data_dir() / "mqtt" / "client.crt"
                                       : fs::path(config.mqtt_cert_path);
}

fs::path key_path(const QuorvinConfig& config) {
  std::lock_guard hold(config.lock);
  return config.mqtt_key_path.empty() ? data_dir() / "mqtt" / "client.key"
                                      : fs::path(config.mqtt_key_path);
}

std::optional<CertificateFacts> certificate_on_record(const QuorvinConfig& config) {
  try {
    return certificate_facts(read_file(certificate_path(config)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<CopyFinding> detect_copy(const Fingerprint& current, std::string* record_problem) {
  std::optional<Fingerprint> recorded;
  try {
    recorded = load_fingerprint(fingerprint_file());
  } catch (const std::exception& error) {
    if (record_problem) *record_problem = error.what();
    // A damaged record is no proof of a copy; treating it as one would cost a machine its
    // identity.
    return std::nullopt;
  }
  if (!recorded) return std::nullopt;
  const auto change = changed_component(*recorded, current);
  if (!change) return std::nullopt;
  return CopyFinding{*recorded, current, *change};
}

bool record_fingerprint_once(const Fingerprint& current) {
  // An empty fingerprint is not stored: it could not show a change later, and its file would keep
  // a readable one from being recorded.
  if (present(fingerprint_file()) || current.empty()) return false;
  save_fingerprint(fingerprint_file(), current);
  return true;
}

std::string move_identity_aside(QuorvinConfig& config) {
  std::lock_guard hold(config.lock);
  const std::string old_id = config.device_id.empty() ? stored_device_id() : config.device_id;
  const fs::path aside = previous_identity_dir() / folder_name(old_id);
  make_dirs(aside, 0700);
  const fs::path cert = certificate_path(config);
  const fs::path key = key_path(config);
  // The staged files go first: if the move is cut short after them, the next start's pair switch
  // finds nothing staged to install. Skipping absent files lets a repeated move pass over what has
  // already gone.
  for (const fs::path& file : {staged_name(cert), staged_name(key), cert, key}) {
    if (present(file)) rename_durably(file, aside / file.filename());
  }
  write_file_atomic(aside / "device_id", old_id + "\n", 0600);
  const QuorvinConfig before = config;
  config.device_id = new_uuid4();
  try {
    config.save();
  } catch (...) {
    // The id in memory goes back to the old one, so the running configuration does not carry an id
    // that was not saved.
    config.device_id = before.device_id;
    throw;
  }
  // With the old fingerprint gone, the next enrolment can record this machine, since
  // record_fingerprint_once writes only when no record is present.
  for (const fs::path& record : {fingerprint_file(), attempt_record_file()}) {
    if (present(record)) rename_durably(record, aside / record.filename());
  }
  return config.device_id;
}

std::vector<fs::path> reset_identity(QuorvinConfig& config) {
  std::lock_guard hold(config.lock);
  std::vector<fs::path> removed;
  const bool had_id = !config.device_id.empty();
  if (had_id) {
    config.device_id.clear();
    config.save();  // config.json without the id first; the device_id file is not written
  }
  // The removal is on the left of || so that it runs in either case. The path is listed once, also
  // when only config.json held the id.
  if (remove_if_present(device_id_file()) || had_id) removed.push_back(device_id_file());
  const fs::path cert = certificate_path(config);
  const fs::path key = key_path(config);
  // An error ends the loop with the earlier files already gone; a second run skips those and goes
  // on with the rest.
  for (const fs::path& file : {staged_name(cert), staged_name(key), cert, key, fingerprint_file(),
                               attempt_record_file()}) {
    if (remove_if_present(file)) removed.push_back(file);
  }
  return removed;
}

}  // namespace quorvin::identity
