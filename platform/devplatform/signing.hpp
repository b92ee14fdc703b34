#pragma once
// The development platform's update signing key and the manifests it signs: an Ed25519 key
// kept beside the CA, each manifest given an `expires` and a `serial` inside the signed bytes,
// and the signature file (one line of base64) served beside it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quorvin/common/json_util.hpp"

namespace orlimo::devplatform {

// The default time a served manifest stays valid.
inline constexpr std::chrono::seconds kDefaultManifestValidity = std::chrono::hours(24 * 7);

class UpdateSigner {
 public:
  // Loads the private key from `key_file`, or creates it (0600) when missing; writes the
  // public key to `public_file` (0644) either way. Throws std::runtime_error.
  static UpdateSigner load_or_create(const std::filesystem::path& key_file,
                                     const std::filesystem::path& public_file);

  UpdateSigner(UpdateSigner&&) noexcept;
  UpdateSigner& operator=(UpdateSigner&&) noexcept;
  ~UpdateSigner();

  // The public key, PEM SubjectPublicKeyInfo: what agents pin.
  const std::string& public_pem() const { return public_pem_; }

  // The signature file for `bytes`: base64 of the Ed25519 signature and a line feed.
  // Thread-safe. Throws std::runtime_error.
  std::string signature_file(const std::string& bytes) const;

 private:
  struct Impl;
  UpdateSigner(std::unique_ptr<Impl> impl, std::string public_pem);
  std::unique_ptr<Impl> impl_;
  std::string public_pem_;
};

// A time as RFC 3339 UTC with seconds: 2026-12-22T00:00:00Z.
std::string utc_text(std::chrono::system_clock::time_point time);

// `manifest` with `expires` = now + validity and `serial` set (other members unchanged, in
// their order), rendered as the platform serves it.
std::string stamped_manifest(quorvin::Json manifest, std::chrono::seconds validity,
                             std::uint64_t serial);

// Signs a manifest file by hand: sets its `expires` (now + validity) and `serial` (the given
// one, else the current Unix time), rewrites it and writes FILE.sig beside it. Throws
// std::runtime_error (also for a file that is not a JSON object).
void sign_manifest_file(const UpdateSigner& signer, const std::filesystem::path& file,
                        std::chrono::seconds validity, std::uint64_t serial = 0);

// Signed manifests per channel, kept so that a manifest and its signature, fetched one after
// the other, match. A channel is signed again when its content changes or a tenth of the
// validity has passed. Serials are the Unix time of signing, raised to stay increasing, so
// they also increase across restarts and channels. Thread-safe.
class SignedManifests {
 public:
  SignedManifests(const UpdateSigner& signer, std::chrono::seconds validity);

  struct Signed {
    std::string body;
    std::string signature;
  };
  Signed get(const std::string& channel, const quorvin::Json& manifest);

 private:
  struct Entry {
    std::string content;  // the manifest without expiry and serial
    Signed served;
    std::chrono::system_clock::time_point signed_at;
  };
  const UpdateSigner& signer_;
  std::chrono::seconds validity_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::uint64_t last_serial_ = 0;
};

}  // namespace orlimo::devplatform
