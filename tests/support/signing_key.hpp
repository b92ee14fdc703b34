#pragma once
// A throw-away Ed25519 update signing key for tests, made with OpenSSL when constructed.
#include <memory>
#include <string>
#include <string_view>

namespace quorvin::test_support {

class TestSigningKey {
 public:
  TestSigningKey();  // a fresh key pair; throws when OpenSSL cannot make one
  ~TestSigningKey();
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  // The public key as PEM SubjectPublicKeyInfo (what the agent pins).
  std::string public_pem() const;
  // The content of a signature file for `body`: base64 of the signature and a line feed.
  std::string signature_file(std::string_view body) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvin::test_support
