#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "devplatform/pki.hpp"

namespace orlimo::devplatform {

struct ServeOptions {
  std::string state;
  std::string listen = "127.0.0.1";
  int api_port = 8443;  // 0: any free port (the one chosen is in run/platform.json)
  int mqtt_port = 8883;
  std::optional<std::string> install_key;
  std::string hostname = "localhost";
  std::string mosquitto = "mosquitto";
  std::chrono::seconds manifest_validity = std::chrono::hours(24 * 7);  // until `expires`
  std::chrono::seconds certificate_lifetime = kDefaultLeafLifetime;     // device certificates
  // For tests of a slow download host: artefacts are sent at about this many bytes a second,
  // a tenth of it every 100 ms. 0: as fast as the connection goes.
  std::size_t artifact_bytes_per_second = 0;
};

// Runs the platform in the foreground until SIGTERM or SIGINT; SIGHUP restarts the broker (as
// does a revocation, so that the broker reads the new revocation list and drops every session).
// Gives the process exit status.
int serve(const ServeOptions& options);

}  // namespace orlimo::devplatform
