#pragma once
// Certificate renewal and recovery over EST (RFC 7030) on the HTTPS API host:
//   POST /.well-known/est/simplereenroll   the device's own certificate over TLS
//   POST /.well-known/est/simpleenroll     HTTP Basic: device id and install key
// Both take a PKCS#10 request (application/pkcs10, base64 DER) and answer a certs-only
// PKCS#7 (application/pkcs7-mime; smime-type=certs-only, base64 DER) holding the new
// certificate. Also the console's revocation call, POST /console/v1/devices/<id>/revoke,
// authenticated by the console's certificate.
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devplatform/registry.hpp"
#include "devplatform/state.hpp"

namespace httplib {
class Server;
}
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace orlimo::devplatform {

struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A client certificate from the TLS handshake.
struct PeerCertificate {
  std::string common_name;
  std::string serial;
  bool verified = false;  // chains to the platform's CA and is within its validity now
};

// The checked contents of a certificate request: the subject's public key (DER), or why the
// request is refused.
struct CheckedRequest {
  std::string public_key_der;
  std::string refusal;  // empty when accepted
};

// Decodes and checks a base64 DER PKCS#10 request for `device_id`: its signature verifies with
// its own key (the sender holds the private key), the subject has exactly one CN and it is the
// device id, and the key is RSA of at least 2048 bits or EC on P-256, P-384 or P-521.
CheckedRequest check_certificate_request(const std::string& base64_body,
                                         const std::string& device_id);

// A certs-only PKCS#7 (degenerate SignedData) holding the PEM certificate, as base64 DER in
// lines of 64 characters. Throws std::runtime_error when the certificate does not load.
std::string certs_only_base64(const std::string& cert_pem);

// Standard base64 with white space ignored; nothing for anything else.
std::optional<std::string> base64_decode(const std::string& text);

class EstService {
 public:
  // The registry outlives this; the install key is read from the state folder at every call.
  EstService(StateLayout state, DeviceRegistry& registry);

  // simplereenroll: the peer must be a verified, unrevoked certificate on the ledger of a
  // known device. 401 without a verified certificate, 403 for a revoked or unknown one,
  // 415 for another content type, 400 for a refused request, else 200 with the PKCS#7.
  HttpReply simple_reenroll(const std::optional<PeerCertificate>& peer,
                            const std::string& content_type, const std::string& body);

  // simpleenroll: HTTP Basic with the device id and the install key (401 otherwise, with a
  // challenge), for a known device that holds no valid unrevoked certificate (403 otherwise:
  // renewal is simplereenroll's); then as above. Clears the device's revoked mark.
  HttpReply simple_enroll(const std::string& authorization, const std::string& content_type,
                          const std::string& body);

 private:
  HttpReply issue(const std::string& device_id, const std::string& through,
                  const std::string& content_type, const std::string& body);

  StateLayout state_;
  DeviceRegistry& registry_;
};

// Makes the HTTPS server ask for a client certificate without requiring one: the handshake
// goes on with none or with one that does not verify, and each call judges the result
// (PeerCertificate::verified). Session resumption is off, so every connection shows its
// certificate afresh.
void request_client_certificates(SSL_CTX* context, const std::string& ca_file);

// The client certificate of a connection, if it showed one.
std::optional<PeerCertificate> peer_certificate(const SSL* ssl);

// Adds the EST routes and the console's revocation route. `restart_broker` makes the broker
// take the new revocation list and drop every session; it gives false when that failed.
void add_est_routes(httplib::Server& server, EstService& est, DeviceRegistry& registry,
                    std::function<bool()> restart_broker);

}  // namespace orlimo::devplatform
