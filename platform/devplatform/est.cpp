// EST renewal and recovery: certificate requests checked and answered as certs-only PKCS#7,
// the client certificate judged per call, and the console's revocation route.
#include "devplatform/est.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>

#include "devplatform/log.hpp"
#include "devplatform/releases.hpp"

namespace orlimo::devplatform {

namespace {

constexpr const char* kPkcs7Type = "application/pkcs7-mime; smime-type=certs-only";

// The same reason goes to the log and to the client, so it must not contain secrets.
HttpReply refuse(int status, const std::string& reason) {
  log_line("EST refused (" + std::to_string(status) + "): " + reason);
  return {status, "text/plain", reason + "\n", {}};
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The media type without parameters, in lower case.
std::string media_type(const std::string& content_type) {
  // Without a semicolon find gives npos and substr keeps the whole text. "Application/PKCS10 ;
  // x=y" is cut to "Application/PKCS10 ", loses its trailing space and becomes
  // "application/pkcs10".
  std::string type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
  return lower(type);
}

bool same_est_secret(const std::string& given, const std::string& expected) {
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Key kinds other than RSA and EC, Ed25519 for instance, are refused. For EC the group's name is
// turned into a NID; an unknown name gives NID_undef, which equals none of the three accepted
// curves.
bool strong_key(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) return EVP_PKEY_get_bits(key) >= 2048;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[80];
  size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
  const int nid = OBJ_sn2nid(group);
  return nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 || nid == NID_secp521r1;
}

// Every CN in the name, as UTF-8.
std::vector<std::string> common_names(const X509_NAME* name) {
  std::vector<std::string> names;
  // The search starts after the index it is given, so -1 includes entry 0 and passing the last hit
  // finds the next one.
  for (int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1); index >= 0;
       index = X509_NAME_get_index_by_NID(name, NID_commonName, index)) {
    unsigned char* utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    // One CN that cannot be converted empties the whole list, so the caller's check for exactly
    // one name refuses the request.
    if (length < 0) return {};
    // The explicit length keeps embedded zero bytes, so a CN of "dev1", a zero byte and more text
    // does not compare equal to "dev1".
    names.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
  }
  return names;
}

}  // namespace

std::optional<std::string> base64_decode(const std::string& text) {
  std::string clean;
  for (const char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  }
  // EVP_DecodeBlock works on whole groups of four characters, each giving three bytes.
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(clean.data()),
                                     static_cast<int>(clean.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so these are taken off afterwards: "TWE="
  // decodes to 3 bytes, has 1 padding character and leaves the 2 bytes "Ma".
  const size_t padding = clean.ends_with("==") ? 2 : clean.ends_with("=") ? 1 : 0;
  // An equals sign is allowed just in the trailing padding. "TQ=A" has none there, so its sign at
  // index 2 lies before 4 - 0 and the text is refused.
  if (clean.find('=') < clean.size() - padding) return std::nullopt;
  out.resize(static_cast<size_t>(length) - padding);
  return out;
}

CheckedRequest check_certificate_request(const std::string& base64_body,
                                         const std::string& device_id) {
  const std::optional<std::string> der = base64_decode(base64_body);
  if (!der) return {"", "the body is not base64"};
  // d2i_X509_REQ moves this pointer past what it parsed. Comparing it with the end of the buffer
  // below refuses a request followed by extra bytes.
  const auto* data = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
      d2i_X509_REQ(nullptr, &data, static_cast<long>(der->size())), X509_REQ_free);
  // OpenSSL's error queue belongs to the thread; entries left here could be mistaken for a failure
  // of a later TLS call on it.
  ERR_clear_error();
  if (!request || data != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    return {"", "the body is not a DER PKCS#10 certificate request"};
  }
  // Borrowed from the request, so it is not freed here and must not be used after the request is
  // gone.
  EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
  if (!key || X509_REQ_verify(request.get(), key) != 1) {
    ERR_clear_error();
    return {"", "the request's signature does not verify with its key"};
  }
  if (!strong_key(key)) {
    return {"",
            "the key is too weak or of a kind not accepted (RSA of 2048 bits or more, "
            "or EC on P-256, P-384 or P-521)"};
  }
  const std::vector<std::string> names = common_names(X509_REQ_get_subject_name(request.get()));
  if (names.size() != 1 || names.front() != device_id) {
    return {"", "the request's subject is not CN=" + device_id};
  }
  // With a null pointer i2d_PUBKEY allocates the buffer itself, hence the copy and OPENSSL_free.
  // The key is all that is passed on from the request; its other contents, such as requested
  // extensions, go no further.
  unsigned char* spki = nullptr;
  const int length = i2d_PUBKEY(key, &spki);
  if (length <= 0) return {"", "the request's key cannot be read"};
  std::string public_key(reinterpret_cast<char*>(spki), static_cast<size_t>(length));
  OPENSSL_free(spki);
  return {public_key, ""};
}

// Builds a signed-data structure with an empty data content and no signer, so the certificate is
// its one payload. PKCS7_add_certificate takes its own reference, which lets both smart pointers
// free what they hold.
std::string certs_only_base64(const std::string& cert_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PKCS7_new(), PKCS7_free);
  if (!cert || !p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) ||
      !PKCS7_content_new(p7.get(), NID_pkcs7_data) ||
      !PKCS7_add_certificate(p7.get(), cert.get())) {
    throw std::runtime_error("cannot make the PKCS#7 answer");
  }
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(p7.get(), &der);
  if (length <= 0) throw std::runtime_error("cannot encode the PKCS#7 answer");
  // Every 3 bytes, rounded up, become 4 characters, and EVP_EncodeBlock also writes a terminating
  // zero. For 100 bytes that is 34 * 4 + 1 = 137; the resize below drops the zero, and 136
  // characters make lines of 64, 64 and 8.
  std::string encoded(static_cast<size_t>((length + 2) / 3 * 4 + 1), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), der, length);
  OPENSSL_free(der);
  encoded.resize(static_cast<size_t>(written));
  std::string lines;
  for (size_t at = 0; at < encoded.size(); at += 64) lines += encoded.substr(at, 64) + "\n";
  return lines;
}

EstService::EstService(StateLayout state, DeviceRegistry& registry)
    : state_(std::move(state)), registry_(registry) {}

// Last step of both EST calls. Each caller has found the device under the lock it still holds,
// which is why the record is dereferenced without a check. The request is judged before the
// registry issues anything, so a refused one leaves ledger and record untouched.
HttpReply EstService::issue(const std::string& device_id, const std::string& through,
                            const std::string& content_type, const std::string& body) {
  if (media_type(content_type) != "application/pkcs10") {
    return refuse(415, "the request must be application/pkcs10");
  }
  const CheckedRequest checked = check_certificate_request(body, device_id);
  if (!checked.refusal.empty()) return refuse(400, checked.refusal);
  // Caller holds the registry's lock.
  std::optional<quorvin::Json> record = registry_.device(device_id);
  const IssuedCert issued = registry_.issue(device_id, through, checked.public_key_der);
  (*record)["certificate"] = issued.cert_pem;
  (*record)["last_certificate_at"] = iso_utc(std::time(nullptr));
  record->erase("revoked_at");
  registry_.save_device(device_id, *record);
  return {200,
          kPkcs7Type,
          certs_only_base64(issued.cert_pem),
          {{"Content-Transfer-Encoding", "base64"}}};
}

HttpReply EstService::simple_reenroll(const std::optional<PeerCertificate>& peer,
                                      const std::string& content_type, const std::string& body) {
  if (!peer || !peer->verified) {
    return refuse(401, "a valid client certificate from the platform's CA is required");
  }
  // Held until issue() has saved the record, so the revocation route, which takes the same lock,
  // cannot revoke between these checks and the new certificate.
  std::lock_guard hold(registry_.mutex());
  const std::optional<CertificateRecord> known = registry_.certificate(peer->serial);
  // A valid chain is not enough, since the console also has a certificate. The serial must be on
  // the ledger, and for the same device that the CN names.
  if (!known || known->device_id != peer->common_name) {
    return refuse(403, "certificate " + peer->serial + " is not a device certificate on record");
  }
  // The TLS verification set up below loads no revocation list, so revocation is judged here from
  // the ledger.
  if (known->revoked_at) return refuse(403, "certificate " + peer->serial + " is revoked");
  if (!registry_.device(known->device_id)) {
    return refuse(403, "device " + known->device_id + " is not enrolled");
  }
  return issue(known->device_id, "simplereenroll", content_type, body);
}

HttpReply EstService::simple_enroll(const std::string& authorization,
                                    const std::string& content_type, const std::string& body) {
  HttpReply challenge = refuse(401, "HTTP Basic with the device id and the install key required");
  // The same challenge answers a malformed header, undecodable credentials, a wrong key and an
  // unsafe device id, so the client is not told which of them failed.
  challenge.headers.emplace_back("WWW-Authenticate", "Basic realm=\"orlimo-devplatform EST\"");
  const auto space = authorization.find(' ');
  if (space == std::string::npos || lower(authorization.substr(0, space)) != "basic") {
    return challenge;
  }
  const std::optional<std::string> credentials = base64_decode(authorization.substr(space + 1));
  // The first colon separates the two, so the key may contain colons itself: "dev-7:a:b" gives
  // device "dev-7" and key "a:b". Undecodable credentials are treated like a missing colon.
  const auto colon = credentials ? credentials->find(':') : std::string::npos;
  if (colon == std::string::npos) return challenge;
  const std::string device_id = credentials->substr(0, colon);
  std::string install_key;
  try {
    install_key = read_install_key(state_);
  } catch (const std::exception&) {
    return refuse(503, "the platform has no install key configured");
  }
  if (!same_est_secret(credentials->substr(colon + 1), install_key) || !is_safe_name(device_id)) {
    return challenge;
  }
  std::lock_guard hold(registry_.mutex());
  if (!registry_.device(device_id)) {
    return refuse(403, "device " + device_id +
                           " is not enrolled (first enrolment is /api/v1/quorvin/register)");
  }
  // The install key is shared by devices, so alone it must not yield a second certificate for a
  // device whose current one still works. The check and the issue share one lock, so two
  // simultaneous recoveries cannot both pass.
  if (registry_.holds_valid_certificate(device_id, std::time(nullptr))) {
    return refuse(
        403, "device " + device_id + " holds a valid certificate: renew it through simplereenroll");
  }
  return issue(device_id, "simpleenroll", content_type, body);
}

void request_client_certificates(SSL_CTX* context, const std::string& ca_file) {
  if (SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr) != 1) {
    throw std::runtime_error("cannot load " + ca_file + " for client certificates");
  }
  // These names are sent to clients as a hint for choosing a certificate. The context takes
  // ownership of the list, so it is not freed here.
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca_file.c_str())) {
    SSL_CTX_set_client_CA_list(context, names);
  }
  // Returning 1 lets the handshake continue after a verification error; the error stays readable
  // through SSL_get_verify_result, which peer_certificate relies on.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  // The cache setting covers resumption by session id, the option covers TLS 1.2 tickets, and the
  // zero count stops TLS 1.3 tickets.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(context, 0);
}

std::optional<PeerCertificate> peer_certificate(const SSL* ssl) {
  // Borrowed from the connection, so it is not freed. The null check matters beyond this pointer:
  // SSL_get_verify_result also reports X509_V_OK when no certificate was shown.
  X509* cert = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
  if (!cert) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return std::nullopt;
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  const CertificateFacts facts = certificate_facts(std::string(data, static_cast<size_t>(size)));
  const std::time_t now = std::time(nullptr);
  // The dates are checked again because a connection can stay open past the certificate's end,
  // while the verify result dates from the handshake. The end itself counts as expired.
  return PeerCertificate{
      facts.common_name, facts.serial,
      SSL_get_verify_result(ssl) == X509_V_OK && facts.not_before <= now && now < facts.not_after};
}

// The handlers keep references to `est` and `registry`, so both must outlive the server's use of
// these routes; `restart_broker` is copied.
void add_est_routes(httplib::Server& server, EstService& est, DeviceRegistry& registry,
                    std::function<bool()> restart_broker) {
  auto send = [](httplib::Response& res, const HttpReply& reply) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.content_type.c_str());
  };
  // Wraps a call so that an exception is logged in detail while the client sees just a plain 500.
  // Each route builds and runs the wrapper within one request, so the calls may capture that
  // request by reference.
  auto guarded = [send](const char* what, const std::function<HttpReply()>& call) {
    return [send, what, call](const httplib::Request&, httplib::Response& res) {
      try {
        send(res, call());
      } catch (const std::exception& e) {
        log_line(std::string(what) + " failed: " + e.what());
        send(res, {500, "text/plain", "internal error\n", {}});
      }
    };
  };
  server.Post("/.well-known/est/simplereenroll",
              [&est, guarded](const httplib::Request& req, httplib::Response& res) {
                guarded("simplereenroll", [&] {
                  return est.simple_reenroll(peer_certificate(req.ssl),
                                             req.get_header_value("Content-Type"), req.body);
                })(req, res);
              });
  server.Post("/.well-known/est/simpleenroll",
              [&est, guarded](const httplib::Request& req, httplib::Response& res) {
                guarded("simpleenroll", [&] {
                  return est.simple_enroll(req.get_header_value("Authorization"),
                                           req.get_header_value("Content-Type"), req.body);
                })(req, res);
              });
  server.Post(
      R"(/console/v1/devices/([^/]+)/revoke)",
      [&registry, restart_broker, guarded](const httplib::Request& req, httplib::Response& res) {
        guarded("Revocation", [&]() -> HttpReply {
          const auto peer = peer_certificate(req.ssl);
          if (!peer || !peer->verified || peer->common_name != kConsoleIdentity) {
            return {403, "text/plain", "only the console may revoke\n", {}};
          }
          const std::string device_id = req.matches[1];
          std::optional<int> revoked;
          {
            // The lock covers the revocation alone and is released before the broker restarts, so
            // registrations and renewals do not wait for the restart.
            std::lock_guard hold(registry.mutex());
            revoked = registry.revoke(device_id);
          }
          // No value means an unknown device. A count of 0 is still a value, so the broker is
          // restarted then too.
          if (!revoked) return {404, "text/plain", "no device " + device_id + "\n", {}};
          const bool restarted = restart_broker();
          const quorvin::Json answer = {{"device_id", device_id},
                                        {"revoked_certificates", *revoked},
                                        {"broker_restarted", restarted}};
          // A failed restart gives 500, but the revocation stays recorded; the body carries the
          // count and broker_restarted false so the console can tell the two apart.
          return {restarted ? 200 : 500, "application/json", quorvin::to_wire_json(answer), {}};
        })(req, res);
      });
}

}  // namespace orlimo::devplatform
