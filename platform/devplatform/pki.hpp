#pragma once
// The development platform's own certificate authority: one EC key and a self-signed CA
// certificate kept in a folder, and the leaf certificates it issues (broker/HTTPS server,
// devices, console).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orlimo::devplatform {

// A certificate and its private key, both as PEM text.
struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;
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

  // A client certificate (clientAuth) whose subject CN is `common_name`.
  IssuedCert issue_client(const std::string& common_name) const;

 private:
  struct Impl;
  explicit CertificateAuthority(std::unique_ptr<Impl> impl, std::string cert_pem);
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

// The subject CN of a PEM certificate; empty when it has none. Throws on unreadable PEM.
std::string subject_common_name(const std::string& cert_pem);

// Whether an address text is an IPv4 or IPv6 literal.
bool is_ip_literal(const std::string& text);

}  // namespace orlimo::devplatform
