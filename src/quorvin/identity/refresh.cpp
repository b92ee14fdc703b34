// A renewal or re-enrolment of the pair, from the new key to the installed answer.
#include "quorvin/identity/refresh.hpp"

#include <openssl/crypto.h>

#include "quorvin/common/errors.hpp"
#include "quorvin/identity/certificate.hpp"
#include "quorvin/identity/est_wire.hpp"
#include "quorvin/identity/pair_store.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/platform.hpp"

namespace quorvin::identity {

namespace {

// Wipes key text when it goes out of scope.
struct Secret {
  std::string text;
  // OPENSSL_cleanse is used because a plain memset just before the string is freed could be
  // optimised away.
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Only a missing file reads as empty text; other read errors reach the caller.
std::string read_if_present(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const FileNotFoundError&) {
    return {};
  }
}

}  // namespace

EstAnswer refresh_pair(const RefreshRequest& request) {
  // Comes before both reads: a switch interrupted between its two renames leaves the new key
  // beside the old certificate, and finishing it first makes the files match again.
  complete_pair_switch(request.cert_path, request.key_path);
  Secret current_key{read_if_present(request.key_path)};
  const std::string current_cert = read_if_present(request.cert_path);
  // Enrolling again skips this check, so it also works when the pair is missing or does not match.
  if (request.kind == RefreshKind::renew &&
      !key_matches_certificate(current_cert, current_key.text)) {
    throw ValueError("no matching certificate and key to renew with");
  }
  EstRequest est;
  est.api_url = request.api_url;
  est.should_stop = request.should_stop;
  Secret new_key{new_key_like(current_key.text)};
  est.new_key_pem = new_key.text;
  est.request_base64 = certification_request(new_key.text, request.device_id);
  EstAnswer answer;
  if (request.kind == RefreshKind::renew) {
    est.current_certificate_pem = current_cert;
    est.current_key_pem = current_key.text;
    answer = simple_reenroll(est);
  } else {
    est.device_id = request.device_id;
    est.install_key = request.install_key;
    answer = simple_enroll(est);
  }
  OPENSSL_cleanse(est.current_key_pem.data(), est.current_key_pem.size());
  OPENSSL_cleanse(est.new_key_pem.data(), est.new_key_pem.size());
  OPENSSL_cleanse(est.install_key.data(), est.install_key.size());
  // A refusal goes back before install_pair is reached, so the pair on disk stays and the new key
  // is dropped.
  if (answer.status < 200 || answer.status > 299) return answer;
  // install_pair compares the key with the certificate before it writes, so a 2xx answer carrying
  // a certificate for another key throws ValueError and leaves the files as they were.
  install_pair(request.cert_path, request.key_path, native_line_ends(answer.certificate_pem),
               native_line_ends(new_key.text));
  return answer;
}

}  // namespace quorvin::identity
