// OpenSSL helpers shared by the identity files.
#include "quorvin/identity/openssl_util.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "quorvin/common/errors.hpp"

namespace quorvin::identity::detail {

namespace {

// Keys are stored without a pass phrase; never prompt on a terminal for one.
int no_pass_phrase(char*, int, int, void*) { return -1; }

// The buffer reads straight from `data` without copying it, so the string must outlive the
// returned pointer; both readers below hold `pem` for the whole call.
BioPtr memory_bio(const std::string& data) {
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) throw RuntimeError("cannot allocate a memory buffer");
  return bio;
}

}  // namespace

CertPtr read_certificate(const std::string& pem) {
  BioPtr bio = memory_bio(pem);
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr));
  // A failed read leaves its reason in the thread's error queue, where a later openssl_errors()
  // would report it for an unrelated failure.
  ERR_clear_error();
  return cert;
}

KeyPtr read_private_key(const std::string& pem) {
  BioPtr bio = memory_bio(pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
  ERR_clear_error();
  return key;
}

std::string certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    throw RuntimeError("cannot write a certificate: " + openssl_errors());
  }
  char* data = nullptr;
  // `data` points into the buffer's own memory and has no terminating zero, so the text is copied
  // by size before `bio` frees it.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string openssl_errors() {
  std::string text;
  // Each call takes the oldest entry off the queue; 0 means it is empty.
  while (const unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    if (!text.empty()) text += "; ";
    // Codes without a registered text give null, so the number is shown.
    text += reason ? reason : "error " + std::to_string(code);
  }
  return text.empty() ? "unknown reason" : text;
}

}  // namespace quorvin::identity::detail
