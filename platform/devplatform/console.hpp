#pragma once
// The platform's console: sends commands to devices and watches what they publish, over the
// broker with the console's own client certificate, and revokes devices over HTTPS with it.
#include <optional>
#include <ostream>
#include <string>

#include "devplatform/state.hpp"
#include "quorvin/common/json_util.hpp"

namespace orlimo::devplatform {

struct ConsoleConnection {
  std::string host;
  int port = 0;
  std::string ca_cert, cert, key;
};

// Broker address from run/platform.json (overridden by `host` and `port` when given) and the
// console's certificate files. Throws std::runtime_error when the address is unknown.
ConsoleConnection console_connection(const StateLayout& state,
                                     const std::optional<std::string>& host,
                                     const std::optional<int>& port);

// A command message: kind is ping, reboot, update or config (any letter case). `argument` is
// the version for update and the JSON patch for config. Throws std::invalid_argument.
quorvin::Json make_command(const std::string& kind, const std::optional<std::string>& argument,
                           const std::optional<std::string>& manifest_url,
                           const std::string& command_id);

// Publishes `message` at QoS 1 on orlimo/quorvin/<device>/commands and waits for the broker's
// acknowledgement. Prints the message with its topic to `out`. Gives the exit status.
int send_command(const ConsoleConnection& connection, const std::string& device,
                 const quorvin::Json& message, std::ostream& out, int timeout_seconds = 15);

struct WatchOptions {
  std::string device;          // empty: every device
  int count = 0;               // 0: no limit
  double timeout_seconds = 0;  // 0: none
  std::string type;            // when set: only messages whose type or event_type matches
  bool compact = false;        // one line per message instead of indented JSON
};

// Prints every message devices publish (the commands topics excepted) as one JSON document
// {"topic": ..., "message": ...}. Announces "Watching <filter>" on standard error once
// subscribed. Reconnects after a lost connection. Gives 0 after `count` messages or at the
// time-out when no count was asked for, 1 when the time-out came first.
int watch(const ConsoleConnection& connection, const WatchOptions& options, std::ostream& out);

// Asks the running platform (its api_url from run/platform.json) to revoke every certificate of
// `device`, and waits until the broker has restarted with the new revocation list. Prints the
// platform's answer. Gives 0 when revoked, 1 otherwise (unknown device, platform not running).
int revoke(const StateLayout& state, const std::string& device, std::ostream& out);

}  // namespace orlimo::devplatform
