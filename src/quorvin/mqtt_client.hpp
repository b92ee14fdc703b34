#pragma once
// The agent's one MQTT session with the platform's broker: mutual TLS, per-device topics, every
// outbound message in one JSON envelope, inbound commands handed to a callback.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quorvin/json_util.hpp"

namespace quorvin {

// Receives each inbound command, one at a time and in arrival order, on the session's
// command thread.
using CommandCallback = std::function<void(const Json& command)>;

// An event publisher: event type and payload.
using EventPublisher = std::function<void(const std::string& event_type, const Json& payload)>;

class QuorvinMQTTClient {
 public:
  // Takes every setting once. Never fails on missing or bad TLS material: it logs and leaves
  // the instance without a client.
  QuorvinMQTTClient(std::string endpoint, std::int64_t port, std::string device_id,
                    std::string cert_path, std::string key_path, std::string ca_path,
                    CommandCallback on_command = {});
  ~QuorvinMQTTClient();
  QuorvinMQTTClient(const QuorvinMQTTClient&) = delete;
  QuorvinMQTTClient& operator=(const QuorvinMQTTClient&) = delete;

  // "orlimo/quorvin/<device id>"
  const std::string& topic_prefix() const;

  // Opens the session and starts the network thread; returns at once.
  void connect();
  // Closes the session and stops the network and command threads; the command in hand is
  // finished first, commands still queued are dropped. Later calls do nothing. A command
  // callback may call it; it must never destroy the session it runs on.
  void disconnect();

  // Wraps the payload in the envelope and publishes it at QoS 1 on <prefix>/<type lower-cased>.
  // Dropped, with a debug line, while not connected.
  void publish(const std::string& msg_type, const Json& payload);
  // Publishes an "EVENT" envelope whose payload starts with event_type.
  void publish_event(const std::string& event_type, const Json& payload);

  // True from the broker's acceptance of a connection until it is lost or closed.
  bool is_connected() const;
  // Waits until a connection has been accepted, or the time runs out.
  bool wait_connected(std::chrono::milliseconds timeout) const;
  // True while a connection may still come: connect() ran with a client and disconnect() did
  // not.
  bool may_connect() const;

  // Test seams, for driving the command path without a broker. deliver_for_testing hands
  // message bytes to the same handling the command thread gives a broker's message, on the
  // calling thread. With a recorder set, every publish goes to it (type and payload, before
  // the envelope) instead of the broker, connected or not; an empty recorder removes it.
  using PublishRecorder = std::function<void(const std::string& msg_type, const Json& payload)>;
  void deliver_for_testing(const std::string& bytes);
  void set_publish_recorder_for_testing(PublishRecorder recorder);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The envelope: {"v": 1, "ts": ..., "device_id": ..., "type": ..., "payload": ...}, stamped
// now or at the given moment.
Json make_envelope(const std::string& device_id, const std::string& msg_type, const Json& payload);
Json make_envelope(const std::string& device_id, const std::string& msg_type, const Json& payload,
                   std::chrono::system_clock::time_point when);

// The event wrapper: event_type (upper-cased) first, then the payload's members; a payload
// member named event_type replaces the value in place.
Json make_event_payload(const std::string& event_type, const Json& payload);

// The moment in UTC as 2026-01-02T03:04:05.123456+00:00 (no fraction at an exact second).
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// Test seam: the back-off between connection attempts (first delay, cap; 1 s and 60 s unless
// changed here). Each wait is drawn from the upper half of its doubling step.
void set_mqtt_retry_delays_for_testing(std::chrono::milliseconds first,
                                       std::chrono::milliseconds cap);

// Test seam: the keep-alive of each connection (60 s unless changed here; the client library
// takes no less than 5 s).
void set_mqtt_keepalive_for_testing(std::chrono::seconds keepalive);

// Test seam: how many inbound commands, and how many bytes of them, may wait for the command
// thread (65536 commands and 64 MiB unless changed here). A command beyond either is dropped.
void set_mqtt_command_queue_limits_for_testing(std::size_t max_commands, std::size_t max_bytes);

}  // namespace quorvin
