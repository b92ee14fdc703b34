// PKCS#10 requests and certs-only PKCS#7 answers in base64 DER, on OpenSSL.
#include "quorvin/identity/est_wire.hpp"

#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "quorvin/common/errors.hpp"
#include "quorvin/identity/openssl_util.hpp"

namespace quorvin::identity {

using detail::KeyPtr;
using detail::RequestPtr;

namespace {

// Builds the request body and reads the answer body of an EST exchange, with base64 as the outer
// layer of both. certification_request goes from key to signed PKCS#10, to DER, to wrapped base64;
// certificate_from_answer undoes the base64, parses PKCS#7 and looks for the certificate that fits
// the key. Callers must pass the same private key to both steps, because the answer is matched by
// key and not by position.
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};

}  // namespace

std::string base64_encode(std::string_view bytes, std::size_t line_length) {
  std::string out;
  std::size_t column = 0;
  auto put = [&](char c) {
    // The break comes before the character that would overflow the line, so the text never ends in
    // a newline; certification_request adds its own.
    if (line_length > 0 && column == line_length) {
      out += '\n';
      column = 0;
    }
    out += c;
    ++column;
  };
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const unsigned a = static_cast<unsigned char>(bytes[i]);
    const unsigned b = left > 1 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const unsigned c = left > 2 ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    // Missing bytes count as zero and their places become '='. "Ma" makes 0x4D6100, whose six-bit
    // groups 19, 22 and 4 give "TWE=".
    const unsigned triple = (a << 16) | (b << 8) | c;
    put(ALPHABET[(triple >> 18) & 63]);
    put(ALPHABET[(triple >> 12) & 63]);
    put(left > 1 ? ALPHABET[(triple >> 6) & 63] : '=');
    put(left > 2 ? ALPHABET[triple & 63] : '=');
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  int padding = 0;
  std::size_t symbols = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    const int value = value_of(c);
    // Padding may only end the text, so a symbol after '=' is refused just like a foreign
    // character.
    if (value < 0 || padding > 0) throw ValueError("the answer is not base64");
    // Old bits shift out of the unsigned buffer harmlessly: at most 12 low bits are still needed
    // at this point.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Padding counts as symbols: "TWE=" has four and passes, "TWE" has three and throws. Empty text
  // passes and decodes to nothing.
  if (symbols % 4 != 0 || padding > 2) throw ValueError("the answer is not base64");
  return out;
}

std::string certification_request(const std::string& key_pem, const std::string& device_id) {
  if (device_id.empty()) throw ValueError("no device id for the certificate request");
  const KeyPtr key = detail::read_private_key(key_pem);
  if (!key) throw ValueError("the new private key does not parse");
  RequestPtr request(X509_REQ_new());
  // Version 0 is how PKCS#10 encodes its first version.
  if (!request || X509_REQ_set_version(request.get(), 0) != 1) {
    throw RuntimeError("cannot make a certificate request: " + detail::openssl_errors());
  }
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(device_id.c_str()),
                                 static_cast<int>(device_id.size()), -1, 0) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.get()) != 1) {
    throw RuntimeError("cannot make a certificate request: " + detail::openssl_errors());
  }
  const bool plain = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519;
  // The subject and public key must be set by now, as the signature covers them. Ed25519 hashes
  // internally, and OpenSSL requires a null digest for it.
  if (X509_REQ_sign(request.get(), key.get(), plain ? nullptr : EVP_sha256()) <= 0) {
    throw RuntimeError("cannot sign the certificate request: " + detail::openssl_errors());
  }
  unsigned char* der = nullptr;
  // With a null pointer OpenSSL allocates the output itself, hence the OPENSSL_free after copying.
  const int length = i2d_X509_REQ(request.get(), &der);
  if (length <= 0) throw RuntimeError("cannot encode the certificate request");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return base64_encode(bytes, 64) + "\n";
}

std::string certificate_from_answer(std::string_view body, const std::string& key_pem) {
  const std::string der = base64_decode(body);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS7, Pkcs7Free> message(
      d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!message) throw ValueError("the answer is not PKCS#7");
  // The type is checked first because d is a union, and sign is meaningful just for signed data.
  if (!PKCS7_type_is_signed(message.get()) || message->d.sign == nullptr) {
    throw ValueError("the answer is not PKCS#7 signed data");
  }
  // Borrowed from message, as are the certificates inside, so the PEM is made before message goes
  // out of scope.
  STACK_OF(X509)* certs = message->d.sign->cert;
  if (certs == nullptr || sk_X509_num(certs) == 0) {
    throw ValueError("the answer holds no certificate");
  }
  const KeyPtr key = detail::read_private_key(key_pem);
  if (!key) throw ValueError("the new private key does not parse");
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509* cert = sk_X509_value(certs, i);
    const bool matches = X509_check_private_key(cert, key.get()) == 1;
    // Chain certificates fail the key check and queue errors, which are dropped before the next
    // round.
    ERR_clear_error();
    if (matches) return detail::certificate_pem(cert);
  }
  throw ValueError("the answer holds no certificate for the new key");
}

}  // namespace quorvin::identity
