// Certificate facts, key matching, new keys, and the EST wire (PKCS#10 out, PKCS#7 in).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "quorvin/common/errors.hpp"
#include "quorvin/identity/certificate.hpp"
#include "quorvin/identity/est_wire.hpp"
#include "support/https_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvin::identity {
namespace {

using quorvin::test_support::slurp;
using quorvin::test_support::test_pki_dir;

std::string pki(const std::string& name) { return slurp(test_pki_dir() / name); }

// An OpenSSL key from PEM, for checking what the agent made.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> load_key(const std::string& pem) {
  // The BIO reads straight from the string's memory without copying it, so it is freed before the
  // caller's text can go away.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Gives null when the text holds no readable key. The owner then has nothing to free, and
  // callers must test it before use.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return {key, EVP_PKEY_free};
}

TEST(CertificateFacts, ValidityAndSubjectComeFromThePem) {
  struct Case {
    const char* file;
    std::int64_t not_before, not_after;
  };
  // 2020-01-01 to 2021-01-01, and past 2038 (2099-01-01 to 2100-01-01).
  for (const Case& c : {Case{"expired-client.pem", 1577836800, 1609459200},
                        Case{"future-server.pem", 4070908800, 4102444800}}) {
    SCOPED_TRACE(c.file);
    const CertificateFacts facts = certificate_facts(pki(c.file));
    EXPECT_EQ(facts.not_before, c.not_before);
    // 4102444800 is above 2147483647, so a time squeezed into 32 signed bits would fail here.
    EXPECT_EQ(facts.not_after, c.not_after);
    // For the expired certificate this is 31622400 s, or 366 days, as 2020 was a leap year.
    EXPECT_EQ(facts.lifetime(), c.not_after - c.not_before);
    EXPECT_FALSE(facts.serial_hex.empty());
  }
  EXPECT_EQ(certificate_facts(pki("client.pem")).common_name, "test-device");
  EXPECT_THROW(certificate_facts("not a certificate"), ValueError);
  // A well-formed PEM of the wrong kind is refused just like plain text.
  EXPECT_THROW(certificate_facts(pki("client.key")), ValueError);
}

TEST(CertificateFacts, KeyMatchesOnlyItsOwnCertificate) {
  EXPECT_TRUE(key_matches_certificate(pki("client.pem"), pki("client.key")));
  EXPECT_FALSE(key_matches_certificate(pki("client.pem"), pki("stray.key")));
  // Unreadable input on either side counts as no match and does not throw, unlike in
  // certificate_facts.
  EXPECT_FALSE(key_matches_certificate(pki("client.pem"), "garbage"));
  EXPECT_FALSE(key_matches_certificate("garbage", pki("client.key")));
}

// The current key decides the algorithm and size of the new one, but not its content. Without a
// readable current key the choice falls to EC with 256 bits, so a damaged key file does not block
// a new key.
TEST(NewKey, TakesTheKindOfTheCurrentKey) {
  struct Case {
    const char* name;
    std::string current;
    int type;
    int bits;
  };
  // Has the openssl tool print a key of the wanted kind. Ed25519 has no size or curve to choose,
  // so an empty option leaves out -pkeyopt.
  auto make = [](const char* algorithm, const char* option) {
    std::vector<std::string> argv = {"openssl", "genpkey", "-algorithm", algorithm};
    if (option[0] != '\0') {
      argv.push_back("-pkeyopt");
      argv.push_back(option);
    }
    return quorvin::test_support::run_process(argv).out;
  };
  const Case cases[] = {
      {"EC P-256 (the platform's)", pki("client.key"), EVP_PKEY_EC, 256},
      {"EC P-384", make("EC", "ec_paramgen_curve:P-384"), EVP_PKEY_EC, 384},
      {"RSA 3072", make("RSA", "rsa_keygen_bits:3072"), EVP_PKEY_RSA, 3072},
      {"Ed25519", make("ED25519", ""), EVP_PKEY_ED25519, 256},
      {"no current key", "", EVP_PKEY_EC, 256},
      {"a current key that does not parse", "garbage", EVP_PKEY_EC, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fresh = new_key_like(c.current);
    EXPECT_NE(fresh, c.current);
    // This is the header of unencrypted PKCS#8. The older form, "BEGIN EC PRIVATE KEY", does not
    // contain these words and would fail.
    EXPECT_NE(fresh.find("BEGIN PRIVATE KEY"), std::string::npos);
    const auto key = load_key(fresh);
    // Stops here on an unreadable key, before its type and size are asked for.
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.type);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.bits);
  }
}

TEST(Base64, EncodesAndDecodesWithLinesAndPadding) {
  struct Case {
    std::string bytes, text;
  };
  // One, two and three bytes cover both paddings and none. The binary case gives its length
  // because the text would otherwise end at the leading zero byte.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{std::string("\0\xff\x10", 3), "AP8Q"}}) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
  // The width counts encoded characters: six bytes fill eight of them, so twelve bytes make two
  // lines. No line break follows the last line.
  EXPECT_EQ(base64_encode("foobarfoobar", 8), "Zm9vYmFy\nZm9vYmFy");
  EXPECT_EQ(base64_decode(" Zm9v\r\nYmFy\n"), "foobar");
  // In turn: a length that is no multiple of four, a character outside the alphabet, data after
  // the padding, and three padding signs where two are the most.
  for (const char* bad : {"Zm9", "Zm9v!", "Zg==Zg==", "Z==="}) {
    EXPECT_THROW(base64_decode(bad), ValueError) << bad;
  }
}

TEST(CertificationRequest, NamesTheDeviceAndHoldsOnlyThePublicKey) {
  const std::string key_pem = new_key_like(pki("client.key"));
  const std::string request = certification_request(key_pem, "0b5d3c1e-device");
  EXPECT_EQ(request.find("PRIVATE"), std::string::npos);
  // Walks the request line by line. As a line break must be found each time, the last line has to
  // end with one too, and no line may exceed 64 characters.
  for (size_t start = 0; start < request.size();) {
    const size_t end = request.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, 64u);
    start = end + 1;
  }
  const std::string der = base64_decode(request);
  // d2i_X509_REQ moves the pointer it is given past what it read, so it gets a separate cursor.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> parsed(
      d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der.size())), X509_REQ_free);
  ASSERT_TRUE(parsed);
  // Zeroed, so a request without a common name compares as an empty string.
  char name[128] = {0};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(parsed.get()), NID_commonName, name,
                            sizeof name);
  EXPECT_STREQ(name, "0b5d3c1e-device");
  const auto key = load_key(key_pem);
  // Borrowed from the request, which still owns it, so it must not be freed here.
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(parsed.get());
  EXPECT_EQ(EVP_PKEY_eq(public_key, key.get()), 1);
  // The request is signed with the private key, and this checks it against the public key inside.
  // Errors come back as negative numbers, which a plain truth test would take for success, hence
  // the comparison with 1.
  EXPECT_EQ(X509_REQ_verify(parsed.get(), public_key), 1);

  EXPECT_THROW(certification_request(key_pem, ""), ValueError);
  EXPECT_THROW(certification_request("garbage", "device"), ValueError);
}

// A certs-only PKCS#7 of the given PKI files, as the platform sends it (base64 DER, lines).
std::string pkcs7_answer(const std::vector<std::string>& files) {
  // With -nocrl the tool wraps the certificates alone, with no revocation list in the answer.
  std::vector<std::string> argv = {"openssl", "crl2pkcs7", "-nocrl", "-outform", "DER"};
  for (const auto& file : files) {
    argv.push_back("-certfile");
    argv.push_back((test_pki_dir() / file).string());
  }
  const auto result = quorvin::test_support::run_process(argv);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_EQ(result.status, 0) << result.err;
  // Wrapped at 76 characters with a closing CRLF, so the reader also has to cope with line breaks
  // in the body.
  return base64_encode(result.out, 76) + "\r\n";
}

TEST(CertificateFromAnswer, PicksTheCertificateForTheNewKey) {
  const std::string client = pki("client.pem");
  // The issued certificate alone, and after its CA in the same answer.
  for (const auto& files :
       {std::vector<std::string>{"client.pem"}, std::vector<std::string>{"ca.pem", "client.pem"}}) {
    const std::string pem = certificate_from_answer(pkcs7_answer(files), pki("client.key"));
    // Serial numbers are compared, not PEM text, which need not be identical after the certificate
    // has been unpacked and written again.
    EXPECT_EQ(certificate_facts(pem).serial_hex, certificate_facts(client).serial_hex);
    EXPECT_TRUE(key_matches_certificate(pem, pki("client.key")));
  }
  struct Bad {
    const char* name;
    std::string body;
    std::string key;
  };
  // The first answer is well formed and fails just because neither certificate belongs to the key.
  // The others fail earlier: at the base64, or because the decoded bytes are not PKCS#7.
  const Bad bad[] = {
      {"no certificate for the key", pkcs7_answer({"ca.pem", "client.pem"}), pki("stray.key")},
      {"not base64", "%%%", pki("client.key")},
      {"base64 but not PKCS#7", base64_encode("hello"), pki("client.key")},
      {"a bare certificate", base64_encode(slurp(test_pki_dir() / "client.pem")),
       pki("client.key")},
  };
  for (const Bad& b : bad) {
    EXPECT_THROW(certificate_from_answer(b.body, b.key), ValueError) << b.name;
  }
}

}  // namespace
}  // namespace quorvin::identity
