/*
 * Holds an Ed25519 key through OpenSSL and makes detached signatures for JSON manifests. A
 * manifest is stamped with its expiry and serial, rendered to text once, and exactly those bytes
 * are signed, so they must be stored or served unchanged. sign_manifest_file() does this for a
 * file on disk, while SignedManifests::get() does it in memory and keeps the result per channel.
 * SignedManifests refers to its signer without owning it, so the signer must live longer.
 */
#include "devplatform/signing.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

#include "quorvin/common/utc_time.hpp"
#include "quorvin/os/files.hpp"

namespace orlimo::devplatform {

namespace fs = std::filesystem;

namespace {

struct SigningPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct SigningBioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using SigningPkeyPtr = std::unique_ptr<EVP_PKEY, SigningPkeyFree>;
using SigningBioPtr = std::unique_ptr<BIO, SigningBioFree>;

[[noreturn]] void signing_fail(const std::string& what) {
  // OpenSSL's error queue belongs to the thread; entries left in it could be taken for the failure
  // of a later, unrelated call.
  ERR_clear_error();
  throw std::runtime_error(what);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied out before the BIO is
  // freed.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

std::uint64_t unix_now() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

struct UpdateSigner::Impl {
  SigningPkeyPtr key;
};

UpdateSigner::UpdateSigner(std::unique_ptr<Impl> impl, std::string public_pem)
    : impl_(std::move(impl)), public_pem_(std::move(public_pem)) {}
// Defaulted here because destroying the pointer needs the complete Impl. A moved-from signer has
// no key and must not sign.
UpdateSigner::UpdateSigner(UpdateSigner&&) noexcept = default;
UpdateSigner& UpdateSigner::operator=(UpdateSigner&&) noexcept = default;
UpdateSigner::~UpdateSigner() = default;

UpdateSigner UpdateSigner::load_or_create(const fs::path& key_file, const fs::path& public_file) {
  auto impl = std::make_unique<Impl>();
  if (fs::exists(key_file)) {
    const std::string pem = quorvin::read_file(key_file);
    // The BIO reads from `pem` without copying it, so the string has to outlive it.
    SigningBioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    impl->key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // An unusable key file is an error and is not replaced: agents that pinned the old public key
    // would refuse a new key's signatures.
    if (!impl->key || EVP_PKEY_get_id(impl->key.get()) != EVP_PKEY_ED25519) {
      signing_fail("no Ed25519 private key in " + key_file.string());
    }
  } else {
    impl->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!impl->key) signing_fail("cannot generate an Ed25519 key");
    SigningBioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), impl->key.get(), nullptr, nullptr, 0, nullptr,
                                          nullptr)) {
      signing_fail("cannot write the update signing key");
    }
    quorvin::make_dirs(key_file.parent_path(), 0700);
    quorvin::write_file_atomic(key_file, bio_text(bio.get()), 0600);
  }
  // The public key is derived from the private one at each load, so a missing or differing public
  // file is put right.
  SigningBioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PUBKEY(bio.get(), impl->key.get())) {
    signing_fail("cannot write the update signing key's public key");
  }
  std::string public_pem = bio_text(bio.get());
  quorvin::write_file_atomic(public_file, public_pem, 0644);
  return UpdateSigner(std::move(impl), std::move(public_pem));
}

std::string UpdateSigner::signature_file(const std::string& bytes) const {
  // A context per call leaves the shared key as the only common state. Ed25519 does its own
  // hashing, hence the null digest and the one-shot call.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  unsigned char signature[64];
  size_t length = sizeof signature;
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      length != sizeof signature) {
    signing_fail("cannot sign a manifest");
  }
  // 64 bytes encode to 88 characters, and EVP_EncodeBlock adds a null: 4 * 64 / 3 + 4 = 89 in
  // integer arithmetic, an exact fit. `written` leaves out the null.
  unsigned char text[4 * sizeof signature / 3 + 4];
  const int written = EVP_EncodeBlock(text, signature, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(written)) + "\n";
}

std::string utc_text(std::chrono::system_clock::time_point time) {
  return quorvin::utc_text(std::chrono::floor<std::chrono::seconds>(time));
}

std::string stamped_manifest(quorvin::Json manifest, std::chrono::seconds validity,
                             std::uint64_t serial) {
  // Replaces values from an earlier signing, so a file can be signed again.
  manifest["expires"] = utc_text(std::chrono::system_clock::now() + validity);
  manifest["serial"] = serial;
  return quorvin::to_indented_json(manifest) + "\n";
}

void sign_manifest_file(const UpdateSigner& signer, const fs::path& file,
                        std::chrono::seconds validity, std::uint64_t serial) {
  quorvin::Json manifest = quorvin::parse_json(quorvin::read_file(file));
  if (!manifest.is_object()) throw std::runtime_error(file.string() + " is not a JSON object");
  const std::string body =
      stamped_manifest(std::move(manifest), validity, serial != 0 ? serial : unix_now());
  // The manifest first: a signature for bytes not yet written would never verify.
  quorvin::write_file_atomic(file, body, 0644);
  quorvin::write_file_atomic(file.string() + ".sig", signer.signature_file(body), 0644);
}

SignedManifests::SignedManifests(const UpdateSigner& signer, std::chrono::seconds validity)
    : signer_(signer), validity_(validity) {}

SignedManifests::Signed SignedManifests::get(const std::string& channel,
                                             const quorvin::Json& manifest) {
  // Compared without expiry and serial, which differ at each signing and would make the cached
  // entry useless.
  const std::string content = quorvin::to_wire_json(manifest);
  const auto now = std::chrono::system_clock::now();
  // Held through the signing, so two simultaneous first requests share one result instead of
  // getting different serials.
  std::lock_guard hold(mutex_);
  auto it = entries_.find(channel);
  // With a validity of seven days a signed copy is reused for 16.8 hours.
  if (it != entries_.end() && it->second.content == content &&
      now - it->second.signed_at < validity_ / 10) {
    return it->second.served;
  }
  // If the last serial was 1000 and the clock still says 1000, this gives 1001; at 1500 it gives
  // 1500.
  last_serial_ = std::max(last_serial_ + 1, unix_now());
  Entry entry;
  entry.content = content;
  // The agent refuses a signed manifest that does not name the channel it asked for.
  quorvin::Json bound = manifest;
  bound["channel"] = channel;
  entry.served.body = stamped_manifest(std::move(bound), validity_, last_serial_);
  entry.served.signature = signer_.signature_file(entry.served.body);
  entry.signed_at = now;
  // Stored only after signing succeeded; if that throws, the channel's earlier entry stays.
  entries_[channel] = entry;
  return entry.served;
}

}  // namespace orlimo::devplatform
