#pragma once
// The EST wire (RFC 7030) as the agent speaks it: a PKCS#10 request sent as base64 DER, and
// the certs-only PKCS#7 answer read from base64 DER. Built and read here only.
#include <string>
#include <string_view>

namespace quorvin::identity {

// A PKCS#10 request for `device_id` (the subject's common name), signed with the private key
// in `key_pem` (SHA-256; Ed25519 signs without a separate digest), as base64 of its DER
// with line breaks every 64 characters. The request holds only the public key. Any thread.
// Throws ValueError for a key that does not parse or an empty device id, RuntimeError when
// OpenSSL fails.
std::string certification_request(const std::string& key_pem, const std::string& device_id);

// The certificate for the private key in `key_pem` from a certs-only PKCS#7 answer (base64 of
// its DER, white space and line breaks allowed), as PEM; the answer may carry the issuing
// chain too. Any thread. Throws ValueError when the body is not base64, not PKCS#7 signed
// data, or holds no certificate for that key.
std::string certificate_from_answer(std::string_view body, const std::string& key_pem);

// Standard base64 with "=" padding; `line_length` > 0 breaks the text into lines of that
// length ("\n"). decode skips white space. decode throws ValueError on other characters or
// a broken length.
std::string base64_encode(std::string_view bytes, std::size_t line_length = 0);
std::string base64_decode(std::string_view text);

}  // namespace quorvin::identity
