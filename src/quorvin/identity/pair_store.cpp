// Crash-safe replacement of the certificate and key pair: staged files and a commit point.
#include "quorvin/identity/pair_store.hpp"

#include <system_error>

#include "quorvin/common/errors.hpp"
#include "quorvin/identity/certificate.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/new_file.hpp"

namespace quorvin::identity {

namespace fs = std::filesystem;

namespace {

bool pair_present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

void remove_file(const fs::path& path) {
  std::error_code error;
  if (!fs::remove(path, error) && error) {
    throw FileSystemError(errno_message(error.value(), path.string()), error.value());
  }
}

}  // namespace

fs::path staged_name(const fs::path& path) {
  fs::path staged = path;
  staged += ".next";
  return staged;
}

SwitchOutcome complete_pair_switch(const fs::path& cert_path, const fs::path& key_path) {
  const fs::path cert_next = staged_name(cert_path);
  const fs::path key_next = staged_name(key_path);
  if (!pair_present(cert_next)) {
    if (!pair_present(key_next)) return SwitchOutcome::none;
    remove_file(key_next);  // staged before the commit: the old pair is on record
    return SwitchOutcome::discarded;
  }
  // Committed. The key is renamed first, so with its staged file gone the key on record is
  // already the new one.
  const fs::path key_source = pair_present(key_next) ? key_next : key_path;
  bool usable = false;
  try {
    usable = key_matches_certificate(read_file(cert_next), read_file(key_source));
  } catch (const std::exception&) {
    usable = false;
  }
  if (!usable) {
    // Never put a certificate on record that its key does not open; what is there stays.
    remove_file(cert_next);
    if (pair_present(key_next)) remove_file(key_next);
    return SwitchOutcome::discarded;
  }
  if (key_source == key_next) rename_durably(key_next, key_path);
  rename_durably(cert_next, cert_path);
  return SwitchOutcome::completed;
}

void install_pair(const fs::path& cert_path, const fs::path& key_path, const std::string& cert_pem,
                  const std::string& key_pem) {
  if (!key_matches_certificate(cert_pem, key_pem)) {
    throw ValueError("the private key does not belong to the certificate");
  }
  complete_pair_switch(cert_path, key_path);
  write_file_atomic(staged_name(key_path), key_pem, 0600);
  write_file_atomic(staged_name(cert_path), cert_pem, 0600);  // the commit
  try {
    rename_durably(staged_name(key_path), key_path);
    rename_durably(staged_name(cert_path), cert_path);
  } catch (const FileSystemError&) {
    // Committed: one more try to finish now, so the files on record match before the caller
    // reads them again; failing that, the next start finishes it.
    try {
      complete_pair_switch(cert_path, key_path);
    } catch (const FileSystemError&) {
    }
    if (pair_present(staged_name(cert_path))) throw;
  }
}

}  // namespace quorvin::identity
