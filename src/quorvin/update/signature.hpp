#pragma once
// Signed, expiring update manifests: the pinned Ed25519 update key, the signature file beside a
// manifest, the manifest's `channel`, `expires` and `serial` members, and the highest serial
// accepted on each channel.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/json_util.hpp"
#include "quorvin/common/utc_time.hpp"

namespace quorvin {

// The pinned key in the data folder: an Ed25519 public key in PEM (SubjectPublicKeyInfo).
inline constexpr const char* UPDATE_SIGNING_KEY_FILE = "update_signing_key.pem";
// Beside it, as earlier agents kept it: one highest serial for all channels, in decimal. Read
// as the floor of every channel's serial and never written, so nothing it records is lost and
// an older agent restored by a rollback still finds the form it knows.
inline constexpr const char* UPDATE_SERIAL_FILE = "update_manifest_serial";
// Beside it: the highest serial accepted on each channel, a JSON object {"stable": 12, ...}.
inline constexpr const char* UPDATE_CHANNEL_SERIALS_FILE = "update_manifest_serials.json";
// What is appended to a manifest's URL to fetch its signature.
inline constexpr const char* SIGNATURE_SUFFIX = ".sig";

// A manifest refused by the signature, expiry or serial check. The text names the manifest's
// URL and the reason.
class ManifestVerificationError : public UpdaterError {
 public:
  explicit ManifestVerificationError(const std::string& message) : UpdaterError(message) {}
};

// An Ed25519 public key; copies share the one loaded key, which is never changed, so a key
// may be used from several threads.
class UpdateSigningKey {
 public:
  // Parses a PEM SubjectPublicKeyInfo. Throws ValueError when it is not exactly one readable
  // Ed25519 public key.
  static UpdateSigningKey from_pem(std::string_view pem);

  // Whether `signature` is this key's Ed25519 signature over `message`. Never throws.
  bool verifies(std::string_view message, const std::array<unsigned char, 64>& signature) const;

 private:
  struct Impl;
  explicit UpdateSigningKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The 64 signature bytes of a signature file: one line of standard base64 with its "=="
// padding, optionally ended by "\n" or "\r\n", nothing else. Throws ValueError for any other
// text, including unused bits that are not zero.
std::array<unsigned char, 64> decode_signature(std::string_view text);

// Everything a signed manifest is checked against. `serial_file` is the single-serial record of
// earlier agents (UPDATE_SERIAL_FILE); the per-channel record is UPDATE_CHANNEL_SERIALS_FILE in
// the same folder.
struct ManifestTrust {
  UpdateSigningKey key;
  std::filesystem::path serial_file;
};

// Whether a serial is on record in `data_dir` (either form), that is, whether a signed manifest
// was accepted there before. A folder that cannot be looked at counts as holding one. Never
// throws.
bool manifest_serial_on_record(const std::filesystem::path& data_dir) noexcept;

// The trust of a data folder: the key in UPDATE_SIGNING_KEY_FILE there, else the key compiled
// into this build, else nullopt (manifests are then taken unsigned). Throws
// ManifestVerificationError, after an error log line, when a key file exists but cannot be read
// or is not an Ed25519 public key, and when there is no key although a serial is on record: an
// agent that has been given a key never falls back to unsigned manifests.
std::optional<ManifestTrust> load_manifest_trust(const std::filesystem::path& data_dir);

// load_manifest_trust without its log line, for a report that words the refusal itself.
std::optional<ManifestTrust> read_manifest_trust(const std::filesystem::path& data_dir);

// The PEM compiled in with QUORVIN_UPDATE_SIGNING_KEY, or empty.
std::string_view builtin_update_signing_key();

// Checks one manifest of `channel` (lower-case) as served at `url`: the signature file's text
// against its exact bytes, then its `channel` member (equal to `channel`, ignoring case), then
// `expires` against `now`, then `serial` against the highest accepted on that channel, which
// is raised to it (written atomically and durably) when it is higher. Gives the parsed
// manifest. Throws ManifestVerificationError with the reason, also when the serial cannot be
// recorded. Callers serialise calls that share a serial record.
Json accept_signed_manifest(const std::string& url, const std::string& channel,
                            std::string_view body, std::string_view signature_text,
                            const ManifestTrust& trust, std::chrono::sys_seconds now);

}  // namespace quorvin
