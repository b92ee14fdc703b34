/*
 * Runs a small certificate authority on top of OpenSSL. Loading or creating it yields a key and a
 * self-signed certificate, held together for the object's lifetime; the issuing methods and the
 * revocation list sign with that key and take their issuer name from that certificate. A leaf goes
 * through fixed stages: new_cert fills in serial, dates, subject and public key, the caller adds
 * issuer name and extensions, and sign comes last because the signature covers all of it. OpenSSL
 * failures become std::runtime_error through fail, while the owning pointers release what was
 * built so far.
 */
#include "devplatform/pki.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <stdexcept>

#include "quorvin/os/files.hpp"

namespace orlimo::devplatform {

namespace fs = std::filesystem;

namespace {

// 3650 days, which is 315,360,000 seconds. It bounds both the CA certificate and the nextUpdate of
// a revocation list.
constexpr long kCaSeconds = 3650L * 24 * 3600;
constexpr long kBackdateSeconds = 3600;
constexpr const char* kOrganisation = "Orlimo Development Platform";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct CrlFree {
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CrlPtr = std::unique_ptr<X509_CRL, CrlFree>;

// Takes the oldest entry of this thread's OpenSSL error queue as detail, or none when the queue is
// empty. The rest is cleared so that a later failure does not report a stale cause.
[[noreturn]] void fail(const std::string& what) {
  std::string detail;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    detail = std::string(": ") + buffer;
  }
  ERR_clear_error();
  throw std::runtime_error(what + detail);
}

PkeyPtr new_ec_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot generate an EC key");
  return key;
}

std::string key_to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and password mean the PEM text holds the key unencrypted, so whoever stores it
  // must restrict access, as the CA key's 0600 mode does.
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    fail("cannot write a private key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the memory BIO's own buffer, so the text has to be copied before `bio` is
  // freed on return.
  return std::string(data, static_cast<size_t>(size));
}

std::string cert_to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) fail("cannot write a certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

X509Ptr cert_from_pem(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string must stay alive and
  // unchanged until parsing is done.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) fail("cannot read a certificate");
  return cert;
}

PkeyPtr key_from_pem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) fail("cannot read a private key");
  return key;
}

// A fresh certificate with a random positive 127-bit serial, valid from `backdate` seconds
// ago until `lifetime` seconds from now.
X509Ptr new_cert(EVP_PKEY* subject_key, const std::string& common_name, long lifetime,
                 long backdate = kBackdateSeconds) {
  X509Ptr cert(X509_new());
  if (!cert) fail("cannot allocate a certificate");
  // Version numbers count from zero here: 2 means X.509 v3, which is needed for extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("no random bytes");
  // Clearing the top bit keeps the serial below 2^127, so a first byte of 0xff becomes 0x7f. DER
  // then needs no extra sign byte and the number fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!number || !BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()))) {
    // BN_free accepts null, so this one call covers both a failed conversion from bytes and a
    // failed one to ASN.1. It must come before fail, which throws.
    BN_free(number);
    fail("cannot set a serial number");
  }
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -backdate);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), lifetime);
  // This pointer belongs to the certificate, so entries added to it land in the subject directly
  // and it is not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* org = reinterpret_cast<const unsigned char*>(kOrganisation);
  const auto* cn = reinterpret_cast<const unsigned char*>(common_name.c_str());
  // A length of -1 makes OpenSSL measure the C string. Its limits for CN apply too: an empty name
  // or one over 64 characters ends in the exception below.
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, org, -1, -1, 0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0)) {
    fail("cannot set the subject name");
  }
  if (!X509_set_pubkey(cert.get(), subject_key)) fail("cannot set the public key");
  // Issuer name, extensions and signature are still absent, and the caller adds them in that
  // order.
  return cert;
}

// Builds an extension from OpenSSL's configuration syntax, such as "critical,CA:FALSE". The
// context carries both certificates because some values are computed: "hash" from the subject's
// public key, "keyid:always" from the issuer's key identifier. The CA passes itself as both.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) fail("cannot make the extension " + value);
  const int added = X509_add_ext(cert, extension, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked, and before fail
  // can throw.
  X509_EXTENSION_free(extension);
  if (!added) fail("cannot add the extension " + value);
}

// Must be the last step on a certificate, since a field changed afterwards would no longer match
// the signature. X509_sign gives the signature's size, hence the test for a positive result.
void sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) fail("cannot sign a certificate");
}

std::time_t unix_time(const ASN1_TIME* time) {
  std::tm tm{};
  // The null check matters: ASN1_TIME_to_tm would otherwise fill in the current time and report
  // success.
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) fail("cannot read a certificate's time");
  // The fields are in UTC, so timegm is used; mktime would shift them by the machine's time zone.
  return timegm(&tm);
}

// Gives two upper-case digits per byte, so the number 0x0a3f becomes "0A3F". The registry uses
// this text as a file name and hands it back to revocation_list, which parses it as hexadecimal
// again.
std::string serial_hex(const ASN1_INTEGER* serial) {
  BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
  char* hex = number ? BN_bn2hex(number) : nullptr;
  BN_free(number);
  if (!hex) fail("cannot read a serial number");
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

}  // namespace

// Keeps the OpenSSL owners out of the header. load_or_create fills both members before
// constructing the authority, and the issuing methods use them without a null check.
struct CertificateAuthority::Impl {
  PkeyPtr key;
  X509Ptr cert;
};

CertificateAuthority::CertificateAuthority(std::unique_ptr<Impl> impl, std::string cert_pem)
    : impl_(std::move(impl)), cert_pem_(std::move(cert_pem)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Impl to
// destroy it. A moved-from authority has no Impl, so it may only be destroyed or assigned to.
CertificateAuthority::CertificateAuthority(CertificateAuthority&&) noexcept = default;
CertificateAuthority& CertificateAuthority::operator=(CertificateAuthority&&) noexcept = default;
CertificateAuthority::~CertificateAuthority() = default;

// Takes one of three paths, depending on which files exist: both are loaded and matched, one alone
// is an error, and none leads to a new CA being made, signed and saved.
CertificateAuthority CertificateAuthority::load_or_create(const fs::path& dir) {
  const fs::path cert_path = dir / "ca.pem";
  const fs::path key_path = dir / "ca.key";
  const bool have_cert = fs::exists(cert_path);
  const bool have_key = fs::exists(key_path);
  auto impl = std::make_unique<Impl>();
  if (have_cert && have_key) {
    std::string cert_pem = quorvin::read_file(cert_path);
    impl->cert = cert_from_pem(cert_pem);
    impl->key = key_from_pem(quorvin::read_file(key_path));
    // Each file can parse well and still belong to a different CA. Without this check, leaves
    // would be signed with a key that the published certificate cannot verify.
    if (X509_check_private_key(impl->cert.get(), impl->key.get()) != 1) {
      fail("the CA key in " + key_path.string() + " does not belong to its certificate");
    }
    return CertificateAuthority(std::move(impl), std::move(cert_pem));
  }
  // Creating a new pair here would replace the surviving half, so the folder is left as it is.
  if (have_cert || have_key) {
    throw std::runtime_error("incomplete CA in " + dir.string() +
                             ": ca.pem and ca.key must both exist or both be absent");
  }
  quorvin::make_dirs(dir, 0700);
  impl->key = new_ec_key();
  impl->cert = new_cert(impl->key.get(), "Orlimo Development CA", kCaSeconds);
  // Issuer equal to subject is what makes the certificate self-issued; its own key then signs it
  // below.
  X509_set_issuer_name(impl->cert.get(), X509_get_subject_name(impl->cert.get()));
  X509* cert = impl->cert.get();
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  // keyCertSign covers the leaves and cRLSign the revocation list; verifiers that honour key usage
  // need both.
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Leaves refer to this identifier. They ask for "keyid:always", which fails when the issuer's
  // certificate has no subject key identifier.
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  sign(cert, impl->key.get());
  std::string cert_pem = cert_to_pem(cert);
  // The key first: a certificate without its key would block the next start.
  quorvin::write_file_atomic(key_path, key_to_pem(impl->key.get()), 0600);
  quorvin::write_file_atomic(cert_path, cert_pem, 0644);
  return CertificateAuthority(std::move(impl), std::move(cert_pem));
}

IssuedCert CertificateAuthority::issue_server(const std::vector<std::string>& dns_names,
                                              const std::vector<std::string>& ip_addresses) const {
  // Both the CN and the alternative names rely on a first name: front() needs one, and the IP
  // entries begin with a comma.
  if (dns_names.empty()) throw std::runtime_error("a server certificate needs a name");
  PkeyPtr key = new_ec_key();
  X509Ptr cert = new_cert(key.get(), dns_names.front(), kDefaultLeafLifetime.count());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  std::string alt_names;
  for (const auto& name : dns_names) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : ip_addresses) alt_names += ",IP:" + ip;
  add_extension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), impl_->cert.get(), NID_key_usage,
                "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), impl_->cert.get(), NID_subject_alt_name, alt_names);
  add_extension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  sign(cert.get(), impl_->key.get());
  return {cert_to_pem(cert.get()), key_to_pem(key.get())};
}

IssuedCert CertificateAuthority::issue_client(const std::string& common_name,
                                              std::chrono::seconds lifetime) const {
  PkeyPtr key = new_ec_key();
  IssuedCert issued = issue_client_for(key.get(), common_name, lifetime);
  // issue_client_for sees only the key handle and leaves key_pem empty, so the new private key is
  // added here before `key` is freed.
  issued.key_pem = key_to_pem(key.get());
  return issued;
}

IssuedCert CertificateAuthority::issue_client_for_key(const std::string& public_key_der,
                                                      const std::string& common_name,
                                                      std::chrono::seconds lifetime) const {
  const auto* data = reinterpret_cast<const unsigned char*>(public_key_der.data());
  // d2i_PUBKEY moves the pointer it is given past the bytes it reads. That is the local `data`, so
  // the caller's string is untouched.
  PkeyPtr key(d2i_PUBKEY(nullptr, &data, static_cast<long>(public_key_der.size())));
  if (!key) fail("cannot read the public key");
  return issue_client_for(key.get(), common_name, lifetime);
}

// Shared end of both client paths. It uses only the public half of `key` and does not take
// ownership of it.
IssuedCert CertificateAuthority::issue_client_for(EVP_PKEY* key, const std::string& common_name,
                                                  std::chrono::seconds lifetime) const {
  if (lifetime.count() <= 0) throw std::runtime_error("a certificate's lifetime must be positive");
  const long seconds = static_cast<long>(lifetime.count());
  // The start is backdated by a tenth of the lifetime, up to an hour: 600 seconds gives 60, while
  // 825 days would give far more and is cut to 3600. A short-lived certificate thus does not claim
  // a long past.
  X509Ptr cert = new_cert(key, common_name, seconds, std::min(kBackdateSeconds, seconds / 10));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  add_extension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), impl_->cert.get(), NID_key_usage,
                "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "clientAuth");
  add_extension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  sign(cert.get(), impl_->key.get());
  return {cert_to_pem(cert.get()), ""};
}

// Builds the complete list anew from `revoked`; an empty vector still gives a valid signed list.
// Every exit by exception frees the list through `crl`.
std::string CertificateAuthority::revocation_list(const std::vector<RevokedSerial>& revoked) const {
  CrlPtr crl(X509_CRL_new());
  // Version 1 stands for a v2 list, again counted from zero. The issuer name must equal the CA's
  // subject for verifiers to match the list to the CA.
  if (!crl || !X509_CRL_set_version(crl.get(), 1) ||
      !X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(impl_->cert.get()))) {
    fail("cannot make a revocation list");
  }
  const std::time_t now = std::time(nullptr);
  ASN1_TIME* last = ASN1_TIME_adj(nullptr, now, 0, -kBackdateSeconds);
  ASN1_TIME* next = ASN1_TIME_adj(nullptr, now, 0, kCaSeconds);
  // The set1 calls copy the times, so both are freed right after, on success and on failure alike.
  const bool times = last && next && X509_CRL_set1_lastUpdate(crl.get(), last) &&
                     X509_CRL_set1_nextUpdate(crl.get(), next);
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  if (!times) fail("cannot set the revocation list's times");
  for (const RevokedSerial& entry : revoked) {
    BIGNUM* number = nullptr;
    if (!BN_hex2bn(&number, entry.serial.c_str())) fail("not a serial number: " + entry.serial);
    X509_REVOKED* item = X509_REVOKED_new();
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(number, nullptr);
    ASN1_TIME* when = ASN1_TIME_set(nullptr, entry.revoked_at);
    BN_free(number);
    // Serial and date are copied into `item`, which is why the temporaries can go before the
    // result is tested.
    const bool made = item && serial && when && X509_REVOKED_set_serialNumber(item, serial) &&
                      X509_REVOKED_set_revocationDate(item, when);
    ASN1_INTEGER_free(serial);
    ASN1_TIME_free(when);
    // The list owns `item` once it has been added. Until then it is ours, so the failure branch
    // frees it, including when it is null.
    if (!made || !X509_CRL_add0_revoked(crl.get(), item)) {
      X509_REVOKED_free(item);
      fail("cannot add a revoked serial");
    }
  }
  // Sorting by serial comes first because the signature covers the entries in their final order.
  if (!X509_CRL_sort(crl.get()) || X509_CRL_sign(crl.get(), impl_->key.get(), EVP_sha256()) <= 0) {
    fail("cannot sign the revocation list");
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509_CRL(bio.get(), crl.get())) fail("cannot write a revocation list");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string subject_common_name(const std::string& cert_pem) {
  X509Ptr cert = cert_from_pem(cert_pem);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Starting at -1 searches from the beginning, so the first CN counts if there are several.
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  // Converts whatever string type the certificate uses into a newly allocated UTF-8 buffer, which
  // OPENSSL_free releases after the copy. A negative length means the conversion failed.
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) fail("cannot read the common name");
  std::string result(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return result;
}

// The PEM text is parsed twice, here and in subject_common_name. The serial keeps the form of
// serial_hex, so it can be used directly to look up a ledger record.
CertificateFacts certificate_facts(const std::string& cert_pem) {
  X509Ptr cert = cert_from_pem(cert_pem);
  CertificateFacts facts;
  facts.common_name = subject_common_name(cert_pem);
  facts.serial = serial_hex(X509_get0_serialNumber(cert.get()));
  facts.not_before = unix_time(X509_get0_notBefore(cert.get()));
  facts.not_after = unix_time(X509_get0_notAfter(cert.get()));
  return facts;
}

bool is_ip_literal(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace orlimo::devplatform
