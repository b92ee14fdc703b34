#pragma once
// The platform's MQTT broker: a mosquitto child with a TLS listener that requires client
// certificates from the local CA that its revocation list (ca/crl.pem, read at the broker's
// start) does not name, the certificate's CN as user name, and an access list that confines
// each device to orlimo/quorvin/<its CN>/.
#include <sys/types.h>

#include <string>

#include "devplatform/state.hpp"

namespace orlimo::devplatform {

struct BrokerSettings {
  std::string listen = "127.0.0.1";
  int port = 8883;
  std::string program = "mosquitto";  // a name looked up on PATH and in /usr/sbin, or a path
};

// The access list text: each device its own subtree, the console everything.
std::string broker_acl();

// The mosquitto configuration text for the state folder's files.
std::string broker_config(const StateLayout& state, const BrokerSettings& settings);

class Broker {
 public:
  Broker(StateLayout state, BrokerSettings settings);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Writes the configuration and access list, starts mosquitto and waits until its port
  // accepts connections. Throws std::runtime_error when it exits or does not come up.
  void start();

  // SIGTERM to the child, up to 10 seconds' wait, then SIGKILL. Nothing when not running.
  void stop();

  // Reaps the child when it has exited by itself; gives true then, with its wait status.
  bool exited(int& wait_status);

  pid_t pid() const { return pid_; }

 private:
  StateLayout state_;
  BrokerSettings settings_;
  pid_t pid_ = -1;
};

// Waits until a TCP connection to host:port succeeds; false after `timeout_ms`.
bool wait_for_port(const std::string& host, int port, int timeout_ms);

}  // namespace orlimo::devplatform
