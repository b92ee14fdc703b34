/*
 * Builds device commands, sends them over MQTT, prints what devices publish, and asks the platform
 * to revoke a device. send_command() and watch() each create a Client, set its callbacks, connect
 * and then call step() in a loop; the callbacks run inside step() on the same thread, so the local
 * variables they capture need no lock. console_connection() supplies an address and the TLS files
 * for such a Client, while revoke() uses the platform's HTTP API at the address in the run-info
 * file.
 */
#include "devplatform/console.hpp"

#include <httplib.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "devplatform/releases.hpp"
#include "quorvin/os/files.hpp"

namespace orlimo::devplatform {

namespace {

using Clock = std::chrono::steady_clock;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string render(const quorvin::Json& document, bool compact) {
  return compact ? quorvin::to_wire_json(document) : quorvin::to_indented_json(document);
}

// One libmosquitto client with the console's certificate, stepped on the calling thread.
class Client {
 public:
  explicit Client(const ConsoleConnection& connection) : connection_(connection) {
    mosquitto_lib_init();
    // A broker drops the older of two clients with the same id, so the pid and the random part let
    // several consoles run side by side.
    const std::string id = "orlimo-console-" + std::to_string(::getpid()) + "-" + random_hex(4);
    // The pointer this comes back as self in the callbacks below, so a Client must stay at its
    // address and cannot be copied. The true asks for a clean session: the broker forgets the
    // subscriptions when the connection ends.
    mosq_ = mosquitto_new(id.c_str(), true, this);
    if (!mosq_) throw std::runtime_error("cannot create an MQTT client");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    const int rc = mosquitto_tls_set(mosq_, connection.ca_cert.c_str(), nullptr,
                                     connection.cert.c_str(), connection.key.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error(std::string("cannot load the console's TLS files: ") +
                               mosquitto_strerror(rc));
    }
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int code) {
      auto* client = static_cast<Client*>(self);
      if (code != 0) {
        client->refused = code;
      } else if (client->on_connected) {
        client->on_connected();
      }
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
      auto* client = static_cast<Client*>(self);
      if (client->on_published) client->on_published(mid);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* client = static_cast<Client*>(self);
      if (client->on_subscribed) client->on_subscribed();
    });
    mosquitto_message_callback_set(mosq_,
                                   [](mosquitto*, void* self, const mosquitto_message* message) {
                                     auto* client = static_cast<Client*>(self);
                                     if (client->on_message) client->on_message(*message);
                                   });
  }
  ~Client() {
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the connection and sends the request; the broker's answer arrives later, inside step(),
  // and either sets refused or runs on_connected. The 30 is the keep-alive time in seconds.
  void connect() {
    const int rc = mosquitto_connect(mosq_, connection_.host.c_str(), connection_.port, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("cannot connect to " + connection_.host + ":" +
                               std::to_string(connection_.port) + ": " + mosquitto_strerror(rc));
    }
  }

  // Runs the network loop for up to 100 ms; false when the connection is gone.
  bool step() { return mosquitto_loop(mosq_, 100, 1) == MOSQ_ERR_SUCCESS; }
  void reconnect() { mosquitto_reconnect(mosq_); }
  mosquitto* handle() { return mosq_; }

  int refused = 0;  // the broker's refusal code, 0 while none
  std::function<void()> on_connected;
  std::function<void(int)> on_published;
  std::function<void()> on_subscribed;
  std::function<void(const mosquitto_message&)> on_message;

 private:
  // Held by reference, so the caller's connection must outlive the Client.
  const ConsoleConnection& connection_;
  mosquitto* mosq_ = nullptr;
};

}  // namespace

ConsoleConnection console_connection(const StateLayout& state,
                                     const std::optional<std::string>& host,
                                     const std::optional<int>& port) {
  ConsoleConnection connection;
  connection.ca_cert = state.ca_cert().string();
  connection.cert = state.console_cert().string();
  connection.key = state.console_key().string();
  // The run-info file is read when either value is missing, and a given value then replaces the
  // one from the file: with only a port given, the host comes from the file.
  if (!host || !port) {
    quorvin::Json info;
    try {
      info = quorvin::parse_json(quorvin::read_file(state.run_info()));
    } catch (const std::exception&) {
      throw std::runtime_error("the platform is not running (no " + state.run_info().string() +
                               "); give --host and --port");
    }
    connection.host = info.value("mqtt_endpoint", "");
    connection.port = info.value("mqtt_port", 0);
  }
  if (host) connection.host = *host;
  if (port) connection.port = *port;
  return connection;
}

// Turns a typed command, in upper or lower case, into the message for a device: config with
// {"a":1} gives the type CONFIG_UPDATE and the payload {"config":{"a":1}}. Wrong usage throws
// std::invalid_argument.
quorvin::Json make_command(const std::string& kind, const std::optional<std::string>& argument,
                           const std::optional<std::string>& manifest_url,
                           const std::string& command_id) {
  const std::string type = upper(kind) == "CONFIG" ? "CONFIG_UPDATE" : upper(kind);
  quorvin::Json message = quorvin::Json::object();
  message["type"] = type;
  message["command_id"] = command_id;
  quorvin::Json payload = quorvin::Json::object();
  if (type == "PING" || type == "REBOOT") {
    if (argument) throw std::invalid_argument(kind + " takes no argument");
    if (type == "PING") message["request_id"] = command_id;
  } else if (type == "UPDATE") {
    if (!argument || argument->empty()) throw std::invalid_argument("update needs a VERSION");
    payload["version"] = *argument;
    if (manifest_url) payload["manifest_url"] = *manifest_url;
  } else if (type == "CONFIG_UPDATE") {
    if (!argument) throw std::invalid_argument("config needs a JSON patch");
    try {
      payload["config"] = quorvin::parse_json(*argument);
    } catch (const std::exception& e) {
      throw std::invalid_argument(std::string("config: the patch is not JSON: ") + e.what());
    }
  } else {
    throw std::invalid_argument("unknown command " + kind +
                                " (ping, reboot, update VERSION or config JSON)");
  }
  // Refused for the other types, since the option would otherwise be dropped without a word.
  if (manifest_url && type != "UPDATE") {
    throw std::invalid_argument("--manifest-url goes with update only");
  }
  message["payload"] = payload;
  return message;
}

// A return of 0 means that the broker acknowledged the command, not that the device received it or
// carried it out.
int send_command(const ConsoleConnection& connection, const std::string& device,
                 const quorvin::Json& message, std::ostream& out, int timeout_seconds) {
  if (!is_safe_name(device)) throw std::invalid_argument("not a device id: " + device);
  const std::string topic = "orlimo/quorvin/" + device + "/commands";
  const std::string text = quorvin::to_wire_json(message);
  Client client(connection);
  // No message has the id -1, so nothing counts as acknowledged before the publish fills in the
  // real one.
  int sent_mid = -1;
  bool acknowledged = false;
  client.on_connected = [&] {
    // QoS 1 makes the broker acknowledge the message, which is what runs on_published. It is not
    // retained, so the broker does not hand an old command to a device that subscribes later.
    mosquitto_publish(client.handle(), &sent_mid, topic.c_str(), static_cast<int>(text.size()),
                      text.data(), 1, false);
  };
  client.on_published = [&](int mid) { acknowledged = acknowledged || mid == sent_mid; };
  client.connect();
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  while (!acknowledged && client.refused == 0 && Clock::now() < deadline) {
    // A lost connection ends the attempt: reconnecting would run on_connected again and could
    // deliver the command twice.
    if (!client.step()) break;
  }
  if (!acknowledged) {
    std::cerr << "Command not delivered to the broker";
    if (client.refused) std::cerr << " (connection refused, code " << client.refused << ")";
    std::cerr << "\n";
    return 1;
  }
  mosquitto_disconnect(client.handle());
  out << render({{"topic", topic}, {"message", message}}, false) << "\n";
  out.flush();
  return 0;
}

int watch(const ConsoleConnection& connection, const WatchOptions& options, std::ostream& out) {
  if (!options.device.empty() && !is_safe_name(options.device)) {
    throw std::invalid_argument("not a device id: " + options.device);
  }
  // The + stands for one topic level: without a device the filter is orlimo/quorvin/+/#, with
  // dev-1 it is orlimo/quorvin/dev-1/#.
  const std::string filter =
      "orlimo/quorvin/" + (options.device.empty() ? std::string("+") : options.device) + "/#";
  const std::string wanted = upper(options.type);
  // Gives an empty text when the member is absent or not a string, so such a value cannot equal a
  // wanted type.
  auto type_of = [](const quorvin::Json& value, const char* key) {
    return value.is_object() && value.contains(key) && value[key].is_string()
               ? upper(value[key].get<std::string>())
               : std::string();
  };

  Client client(connection);
  int received = 0;
  bool announced = false;
  // Subscribing here, and not once after connect(), brings the subscription back after a
  // reconnect, because the clean session lost it.
  client.on_connected = [&] { mosquitto_subscribe(client.handle(), nullptr, filter.c_str(), 1); };
  client.on_subscribed = [&] {
    if (!announced) std::cerr << "Watching " << filter << std::endl;
    announced = true;
  };
  client.on_message = [&](const mosquitto_message& message) {
    const std::string topic = message.topic;
    // The filter also matches the commands sent to devices, which are left out. The size test
    // comes first because topic.size() - 9 would wrap around on a shorter topic.
    if (topic.size() >= 9 && topic.compare(topic.size() - 9, 9, "/commands") == 0) return;
    const std::string text(static_cast<const char*>(message.payload),
                           static_cast<size_t>(message.payloadlen));
    quorvin::Json body;
    try {
      body = quorvin::parse_json(text);
    } catch (const std::exception&) {
      body = text;  // shown as it came
    }
    // The wanted type may stand at the top or in the payload:
    // {"type":"EVENT","payload":{"event_type":"ALERT"}} passes for EVENT and for ALERT. A body
    // that was not JSON is a plain string here and passes only when no type is wanted.
    if (!wanted.empty() && type_of(body, "type") != wanted &&
        !(body.is_object() &&
          type_of(body.value("payload", quorvin::Json()), "event_type") == wanted)) {
      return;
    }
    out << render({{"topic", topic}, {"message", body}}, options.compact) << "\n";
    out.flush();
    ++received;
  };

  // A timeout of 0 or less means no deadline; 2 seconds becomes 2000 ms.
  const auto deadline = options.timeout_seconds > 0
                            ? Clock::now() + std::chrono::milliseconds(
                                                 static_cast<long>(options.timeout_seconds * 1000))
                            : Clock::time_point::max();
  client.connect();
  while (Clock::now() < deadline && (options.count == 0 || received < options.count)) {
    // Looked at before the next step, so a refusal ends the watch instead of being retried like a
    // lost connection.
    if (client.refused != 0) {
      std::cerr << "Connection refused by the broker (code " << client.refused << ")\n";
      return 1;
    }
    if (!client.step()) {
      // Lost: try again every half second (a broker restart, for example).
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // The result is not needed: if this fails, the next step() fails too and leads back here.
      client.reconnect();
    }
  }
  // With a count, running out of time is a failure; without one it is the normal end and gives 0.
  if (options.count > 0 && received < options.count) {
    std::cerr << "Time-out after " << received << " of " << options.count << " message(s)\n";
    return 1;
  }
  return 0;
}

int revoke(const StateLayout& state, const std::string& device, std::ostream& out) {
  if (!is_safe_name(device)) throw std::invalid_argument("not a device id: " + device);
  std::string api_url;
  try {
    api_url = quorvin::parse_json(quorvin::read_file(state.run_info())).value("api_url", "");
  } catch (const std::exception&) {
  }
  // An unreadable file and one without api_url both leave the text empty and end here.
  if (api_url.empty()) {
    throw std::runtime_error("the platform is not running (no " + state.run_info().string() + ")");
  }
  httplib::Client client(api_url, state.console_cert().string(), state.console_key().string());
  client.set_ca_cert_path(state.ca_cert().c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(60, 0);  // the broker's restart is part of the answer
  const auto answer =
      client.Post(("/console/v1/devices/" + device + "/revoke").c_str(), "", "application/json");
  // No answer at all is a transport error; a refusal by the platform arrives as an answer whose
  // status is not 200.
  if (!answer) {
    std::cerr << "Cannot reach the platform at " << api_url << ": "
              << httplib::to_string(answer.error()) << "\n";
    return 1;
  }
  if (answer->status != 200) {
    std::cerr << "Revocation refused (" << answer->status << "): " << answer->body;
    return 1;
  }
  out << answer->body << "\n";
  return 0;
}

}  // namespace orlimo::devplatform
