// The system's trusted roots on Windows: the certificates of the system ROOT store. OpenSSL's
// default paths mean nothing there.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// After the Windows headers: OpenSSL's headers undo their clashing X509 names.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
// clang-format on

#include "quorvin/common/system_roots.hpp"

namespace quorvin {

bool add_system_roots(SSL_CTX* context) {
  HCERTSTORE system_store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (system_store == nullptr) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  PCCERT_CONTEXT entry = nullptr;
  while ((entry = ::CertEnumCertificatesInStore(system_store, entry)) != nullptr) {
    const unsigned char* der = entry->pbCertEncoded;
    X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded));
    // A certificate OpenSSL cannot read, or one already in the store, is skipped.
    if (certificate != nullptr) {
      X509_STORE_add_cert(store, certificate);
      X509_free(certificate);
    }
  }
  ::CertCloseStore(system_store, 0);
  ERR_clear_error();
  return true;
}

long curl_system_roots_options() { return CURLSSLOPT_NATIVE_CA; }

}  // namespace quorvin
