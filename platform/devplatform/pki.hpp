#pragma once
// The development platform's own certificate authority: one EC key and a self-signed CA
// certificate kept in a folder, the leaf certificates it issues (broker/HTTPS server,
// devices, console) and its revocation list.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace orlimo::devplatform {

// A certificate and its private key, both as PEM text; no key when the subject's key came
// from a certificate request.
struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;
};

// What the platform tells about a certificate it issued.
struct CertificateFacts {
  std::string common_name;  // empty when the subject has none
  std::string serial;       // upper-case hexadecimal, as OpenSSL prints it
  std::time_t not_before = 0;
  std::time_t not_after = 0;
};

// Leaf certificates' lifetime unless the platform is told otherwise: 825 days.
inline constexpr std::chrono::seconds kDefaultLeafLifetime{825LL * 24 * 3600};

// A revoked certificate as the revocation list names it.
struct RevokedSerial {
  std::string serial;  // upper-case hexadecimal
  std::time_t revoked_at = 0;
};

class CertificateAuthority {
 public:
  // Loads ca.pem and ca.key from `dir`, or creates both (key 0600) when neither exists.
  // Throws std::runtime_error when only one of them exists or they do not load.
  static CertificateAuthority load_or_create(const std::filesystem::path& dir);

  CertificateAuthority(CertificateAuthority&&) noexcept;
  CertificateAuthority& operator=(CertificateAuthority&&) noexcept;
  ~CertificateAuthority();

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate (serverAuth) for the given names and IP addresses; CN = first name.
  IssuedCert issue_server(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const;

  // A client certificate (clientAuth) with a new key, whose subject CN is `common_name`.
  // It expires `lifetime` from now and is valid from a tenth of that (at most an hour) ago, so
  // that a machine whose clock is a little behind accepts it.
  IssuedCert issue_client(const std::string& common_name,
                          std::chrono::seconds lifetime = kDefaultLeafLifetime) const;

  // The same for a public key someone else holds (DER SubjectPublicKeyInfo, from a
  // certificate request already checked): `key_pem` stays empty. Throws std::runtime_error
  // when the key does not load.
  IssuedCert issue_client_for_key(const std::string& public_key_der, const std::string& common_name,
                                  std::chrono::seconds lifetime) const;

  // A signed revocation list (PEM) naming `revoked`, valid from an hour ago for ten years.
  std::string revocation_list(const std::vector<RevokedSerial>& revoked) const;

 private:
  struct Impl;
  IssuedCert issue_client_for(EVP_PKEY* key, const std::string& common_name,
                              std::chrono::seconds lifetime) const;
  explicit CertificateAuthority(std::unique_ptr<Impl> impl, std::string cert_pem);
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

// The subject CN of a PEM certificate; empty when it has none. Throws on unreadable PEM.
std::string subject_common_name(const std::string& cert_pem);

// Subject CN, serial and validity of a PEM certificate. Throws on unreadable PEM.
CertificateFacts certificate_facts(const std::string& cert_pem);

// Whether an address text is an IPv4 or IPv6 literal.
bool is_ip_literal(const std::string& text);

}  // namespace orlimo::devplatform
