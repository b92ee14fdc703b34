#pragma once
// The two EST calls of the agent at the API host: simplereenroll (authenticated by the current
// client certificate) and simpleenroll (HTTP Basic: device id and install key).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorvin::identity {

// "<scheme>://<host>[:port]/.well-known/est/<operation>" on the origin of `api_url` (its path,
// query and user part dropped). Throws ValueError for a URL without a scheme and host.
std::string est_url(const std::string& api_url, const std::string& operation);

struct EstAnswer {
  long status = 0;
  // With a 2xx answer: the certificate issued for the new key, PEM.
  std::string certificate_pem;
  // Otherwise: the body as printable text (at most 300 bytes), for the log.
  std::string refusal;
  // The answer's Date header as seconds since the epoch, when it had one that parses.
  std::optional<std::int64_t> server_time;
};

struct EstRequest {
  std::string api_url;
  // The certification request (est_wire: certification_request) and the new key it holds.
  std::string request_base64;
  std::string new_key_pem;
  // simplereenroll: the current certificate and key for the TLS handshake.
  std::string current_certificate_pem;
  std::string current_key_pem;
  // simpleenroll: HTTP Basic credentials.
  std::string device_id;
  std::string install_key;
  std::chrono::seconds wait_timeout{30};
  // Asked while the call runs; true ends it with HttpCancelledError. Empty: never.
  std::function<bool()> should_stop;
};

// POSTs the request to simplereenroll with the current pair as the client certificate. Runs
// on the calling thread. Throws HttpError (and its kinds) when no answer came, HttpCancelledError
// on a stop, ValueError when a 2xx answer holds no certificate for the new key.
EstAnswer simple_reenroll(const EstRequest& request);

// POSTs the request to simpleenroll with HTTP Basic (device id, install key) and no client
// certificate. Same threads and failures as simple_reenroll.
EstAnswer simple_enroll(const EstRequest& request);

}  // namespace quorvin::identity
