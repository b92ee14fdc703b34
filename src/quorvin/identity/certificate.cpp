// Certificate validity and subject, key-to-certificate matching and new keys, on OpenSSL.
#include "quorvin/identity/certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "quorvin/common/errors.hpp"
#include "quorvin/identity/openssl_util.hpp"

namespace quorvin::identity {

using detail::BioPtr;
using detail::CertPtr;
using detail::KeyPtr;

namespace {

// Turns PEM text into plain facts and makes or matches private keys through OpenSSL.
// certificate_facts parses once and lets small helpers read the validity, name and serial from
// that one certificate. A validity time that does not parse throws, while a missing name or serial
// becomes an empty string. new_key_like picks the algorithm from the current key and hands the
// fresh key to key_pem, which serialises it and wipes OpenSSL's buffer.
std::int64_t epoch_seconds(const ASN1_TIME* time) {
  struct tm parts = {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
    throw ValueError("certificate validity does not parse");
  }
  // Days since the epoch of a proleptic Gregorian date (civil-from-days inverted).
  const int y = parts.tm_year + 1900 - (parts.tm_mon < 2 ? 1 : 0);
  // Division truncates toward zero, so the shift by 399 makes years below zero round down to their
  // 400-year era.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int m = parts.tm_mon + 1;
  // Months count from March, which puts the leap day last in the year: 1 March gives 0 and 1
  // January gives 306.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + parts.tm_mday - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1 January 1970, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 -
  // 719468 = 0.
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
}

std::string common_name_of(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  // Starting at -1 finds the first common name when the subject has several.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  // Built from the length, not up to a NUL, and copied before OpenSSL's buffer is freed.
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

std::string serial_of(X509* cert) {
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (number == nullptr) return {};
  // Hex comes in whole bytes, so serial 10 reads "0A". The BIGNUM and the text are separate
  // allocations, each released here.
  char* hex = BN_bn2hex(number);
  BN_free(number);
  if (hex == nullptr) return {};
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw RuntimeError("cannot write the new key: " + detail::openssl_errors());
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::string text(data, static_cast<size_t>(size));
  // The memory BIO still holds the unencrypted key, so it is overwritten once copied; the returned
  // string remains the caller's to protect.
  OPENSSL_cleanse(data, static_cast<size_t>(size));
  return text;
}

}  // namespace

CertificateFacts certificate_facts(const std::string& pem) {
  const CertPtr cert = detail::read_certificate(pem);
  if (!cert) throw ValueError("no certificate that parses");
  CertificateFacts facts;
  facts.not_before = epoch_seconds(X509_get0_notBefore(cert.get()));
  facts.not_after = epoch_seconds(X509_get0_notAfter(cert.get()));
  facts.common_name = common_name_of(cert.get());
  facts.serial_hex = serial_of(cert.get());
  return facts;
}

bool key_matches_certificate(const std::string& cert_pem, const std::string& key_pem_text) {
  try {
    const CertPtr cert = detail::read_certificate(cert_pem);
    const KeyPtr key = detail::read_private_key(key_pem_text);
    if (!cert || !key) return false;
    const bool matches = X509_check_private_key(cert.get(), key.get()) == 1;
    // A mismatch leaves entries in the thread's OpenSSL error queue, which would otherwise turn up
    // in a later, unrelated error message.
    ERR_clear_error();
    return matches;
  } catch (const std::exception&) {
    return false;
  }
}

std::string new_key_like(const std::string& current_key_pem) {
  KeyPtr current = current_key_pem.empty() ? nullptr : detail::read_private_key(current_key_pem);
  KeyPtr fresh;
  if (current && EVP_PKEY_get_base_id(current.get()) == EVP_PKEY_RSA) {
    const int bits = EVP_PKEY_get_bits(current.get());
    // The size is kept but raised to at least 2048 bits: 1024 becomes 2048, 3072 stays.
    fresh.reset(EVP_RSA_gen(static_cast<unsigned>(bits < 2048 ? 2048 : bits)));
  } else if (current && EVP_PKEY_get_base_id(current.get()) == EVP_PKEY_ED25519) {
    fresh.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  } else {
    // The default for an empty or unparsable key, and also for a key type not handled above.
    char curve[80] = "P-256";
    size_t length = 0;
    if (current && EVP_PKEY_get_base_id(current.get()) == EVP_PKEY_EC) {
      if (EVP_PKEY_get_utf8_string_param(current.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve,
                                         sizeof curve, &length) != 1) {
        // The failed call may have touched the buffer, so the default name is written again.
        std::snprintf(curve, sizeof curve, "%s", "P-256");
      }
    }
    fresh.reset(EVP_EC_gen(curve));
  }
  if (!fresh) throw RuntimeError("cannot make a new private key: " + detail::openssl_errors());
  return key_pem(fresh.get());
}

}  // namespace quorvin::identity
