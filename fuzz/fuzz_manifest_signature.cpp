// Signed manifests: the signature file's base64, the expiry time, and the whole check of a
// body against the pinned key. Checks: only the documented errors; a signature text that
// decodes is the one canonical encoding of its bytes; a time that parses is written back as
// the same text (less its fraction); a body signed with the pinned key is never refused for
// its signature, and the same body with one byte changed always is.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "quorvin/common/utc_time.hpp"
#include "quorvin/update/signature.hpp"

namespace quorvin::fuzz {
namespace {

std::string base64(const std::array<unsigned char, 64>& bytes) {
  unsigned char text[89];
  const int written = EVP_EncodeBlock(text, bytes.data(), 64);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(written));
}

// One key pair for the whole run: the private half signs, the public half is pinned.
struct Keys {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::optional<ManifestTrust> trust;

  Keys() {
    check(key != nullptr, "no Ed25519 key");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    const std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    trust = ManifestTrust{UpdateSigningKey::from_pem(pem), private_data_dir() / UPDATE_SERIAL_FILE};
  }

  std::string signature_file(std::string_view body) const {
    std::array<unsigned char, 64> signature{};
    size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestSign(context, signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
    EVP_MD_CTX_free(context);
    check(ok && length == 64, "cannot sign");
    return base64(signature) + "\n";
  }
};

const Keys& keys() {
  static const Keys instance;
  return instance;
}

constexpr std::string_view kUrl = "https://h/c/manifest.json";

// The reason of a refusal (the text after "Refusing manifest <url>: "), or empty when the body
// was accepted.
std::string accept(std::string_view body, std::string_view signature) {
  const auto now = std::chrono::sys_seconds{std::chrono::seconds{1800000000}};  // 2027-01-15
  try {
    accept_signed_manifest(std::string(kUrl), "c", body, signature, *keys().trust, now);
    return {};
  } catch (const ManifestVerificationError& error) {
    const std::string prefix = "Refusing manifest " + std::string(kUrl) + ": ";
    const std::string text = error.what();
    check(text.rfind(prefix, 0) == 0, "a refusal that does not name its manifest");
    check(text.size() > prefix.size(), "a refusal without a reason");
    return text.substr(prefix.size());
  } catch (...) {
    violated("accept_signed_manifest threw an undocumented error");
  }
}

}  // namespace
}  // namespace quorvin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvin;
  using namespace quorvin::fuzz;
  static const bool ready = (quiet_logging(), true);
  (void)ready;
  FuzzedDataProvider input(data, size);
  const std::string signature_text = input.ConsumeRandomLengthString(100);
  const std::string time_text = input.ConsumeRandomLengthString(40);
  const std::string body = input.ConsumeRemainingBytesAsString();

  try {
    const auto bytes = decode_signature(signature_text);
    std::string line = signature_text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    check(base64(bytes) == line, "a signature text decodes but is not the canonical encoding");
  } catch (const ValueError&) {
  } catch (...) {
    violated("decode_signature threw an undocumented error");
  }

  try {
    const auto time = parse_utc_time(time_text);
    const std::string seconds_part = time_text.substr(0, 19) + "Z";
    check(utc_text(time) == seconds_part, "a parsed time does not write back as its text");
  } catch (const ValueError&) {
  } catch (...) {
    violated("parse_utc_time threw an undocumented error");
  }

  empty_folder(private_data_dir());
  const std::string signed_reason = accept(body, keys().signature_file(body));
  // Reasons start with what failed; the values they quote come after.
  const auto refused_for_signature = [](const std::string& reason) {
    return reason.rfind("signature does not verify", 0) == 0 ||
           reason.rfind("malformed signature file", 0) == 0;
  };
  check(!refused_for_signature(signed_reason),
        "a body signed with the pinned key was refused for its signature");
  if (!body.empty()) {
    std::string changed = body;
    changed[size % changed.size()] ^= 0x01;
    const std::string reason = accept(changed, keys().signature_file(body));
    check(reason.rfind("signature does not verify", 0) == 0,
          "a changed body passed the signature check");
  }
  // Whatever the signature text, it verifies only when it is the body's own.
  const std::string reason = accept(body, signature_text);
  check(!reason.empty() || signature_text == keys().signature_file(body) ||
            signature_text + "\n" == keys().signature_file(body) ||
            signature_text == keys().signature_file(body).substr(0, 88) + "\r\n",
        "a signature text that is not the body's own was accepted");
  return 0;
}
