#pragma once
// OpenSSL helpers shared by this folder's files: owning pointers, memory buffers, the error
// queue as text. Internal to the folder.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace quorvin::identity::detail {

struct OpensslFree {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
using BioPtr = std::unique_ptr<BIO, OpensslFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree>;
using CertPtr = std::unique_ptr<X509, OpensslFree>;
using RequestPtr = std::unique_ptr<X509_REQ, OpensslFree>;

// The first certificate in `pem`; null when there is none. Clears OpenSSL's error queue.
CertPtr read_certificate(const std::string& pem);
// The private key in `pem` (never asks for a pass phrase); null when there is none.
KeyPtr read_private_key(const std::string& pem);
// `cert` as PEM text. Throws RuntimeError.
std::string certificate_pem(X509* cert);
// The texts of OpenSSL's error queue, emptied; "unknown reason" when it is empty.
std::string openssl_errors();

}  // namespace quorvin::identity::detail
