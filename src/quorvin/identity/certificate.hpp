#pragma once
// What the agent reads from its own certificate and key: validity, subject, and whether a key
// belongs to a certificate; new private keys of the same kind as the current one.
#include <cstdint>
#include <string>

namespace quorvin::identity {

struct CertificateFacts {
  std::int64_t not_before = 0;  // seconds since the Unix epoch
  std::int64_t not_after = 0;
  std::string common_name;  // of the subject; empty when it has none
  std::string serial_hex;   // upper-case hexadecimal

  // Seconds of validity in all (never negative).
  std::int64_t lifetime() const { return not_after > not_before ? not_after - not_before : 0; }
};

// The facts of the first certificate in `pem`. Any thread. Throws ValueError when it holds no
// certificate that parses.
CertificateFacts certificate_facts(const std::string& pem);

// Whether the private key in `key_pem` is the one the first certificate in `cert_pem` was
// issued for. False (never a throw) when either does not parse.
bool key_matches_certificate(const std::string& cert_pem, const std::string& key_pem);

// A new private key, in PKCS#8 PEM without a pass phrase, of the same kind as `current_key_pem`
// (an EC key on the same curve, an RSA key of the same size, an Ed25519 key); an EC P-256 key
// when the current key is empty or does not parse. Any thread. Throws RuntimeError when the
// key cannot be made. The caller owns the text and must never log it.
std::string new_key_like(const std::string& current_key_pem);

}  // namespace quorvin::identity
