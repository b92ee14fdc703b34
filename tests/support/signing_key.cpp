// A throw-away Ed25519 update signing key for tests.
#include "support/signing_key.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <vector>

namespace quorvin::test_support {

// Keeps the OpenSSL types out of the header. EVP_PKEY_free accepts null, so a failed key
// generation needs no special case.
struct TestSigningKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

TestSigningKey::TestSigningKey() : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!impl_->key) throw std::runtime_error("cannot make an Ed25519 key");
}

// Defaulted here and not in the header because unique_ptr can delete Impl only where its
// definition is known.
TestSigningKey::~TestSigningKey() = default;

std::string TestSigningKey::public_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PUBKEY(bio, impl_->key) != 1) {
    BIO_free(bio);
    throw std::runtime_error("cannot write the public key");
  }
  char* data = nullptr;
  // data points into memory owned by the BIO, so the text is copied out before BIO_free.
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string TestSigningKey::signature_file(std::string_view body) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char signature[64];
  size_t length = sizeof signature;
  // The digest argument is null because Ed25519 does its own hashing, and it takes the whole body
  // in one EVP_DigestSign call.
  const bool ok =
      context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, impl_->key) == 1 &&
      EVP_DigestSign(context, signature, &length,
                     reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!ok || length != 64) throw std::runtime_error("cannot sign");
  // 64 bytes make 22 groups of 4 characters, 88 in all, and EVP_EncodeBlock adds a terminating
  // zero.
  unsigned char text[89];
  const int written = EVP_EncodeBlock(text, signature, 64);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(written)) + "\n";
}

}  // namespace quorvin::test_support
