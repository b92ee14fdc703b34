#pragma once
#include <chrono>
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
};

// Runs the platform in the foreground until SIGTERM or SIGINT; SIGHUP restarts the broker (as
// does a revocation, so that the broker reads the new revocation list and drops every session).
// Gives the process exit status.
int serve(const ServeOptions& options);

}  // namespace orlimo::devplatform
