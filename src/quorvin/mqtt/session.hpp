#pragma once
// The agent's one MQTT session with the platform's broker: mutual TLS, per-device topics, every
// outbound message in one JSON envelope, inbound commands handed to a callback.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvin/common/json_util.hpp"

namespace quorvin {

namespace mqtt {
class Outbox;
}

// Receives each inbound command, one at a time and in arrival order, on the session's
// command thread.
using CommandCallback = std::function<void(const Json& command)>;

// An event publisher: event type and payload.
using EventPublisher = std::function<void(const std::string& event_type, const Json& payload)>;

// Where and as whom the session connects, as enrolment stored it. An empty endpoint or
// certificate path leaves the session without a client.
struct MqttSettings {
  std::string endpoint;  // the broker's host name or IP address
  std::int64_t port = 8883;
  std::string device_id;  // the client id, and the device's segment of every topic
  std::string cert_path;  // PEM client certificate, then the rest of its chain
  std::string key_path;   // PEM private key of that certificate, without a pass phrase
  std::string ca_path;    // PEM certificates trusted for the broker besides the host's roots
  // Connect with a session that is not clean: the broker keeps the subscription and the
  // commands sent while the device is away (a broker whose queues live on one node needs it to
  // serve the device from another). False: a clean session at every connection.
  bool persistent_session = false;
};

// The session's timings and bounds. The defaults are what the agent runs with; tests shorten
// them.
struct MqttOptions {
  // Back-off between connection attempts, with full jitter: the wait before the n-th retry in
  // a row (n from 0) is drawn at random from [0, min(cap, first * 2^n)], so that agents that
  // lost the same broker at the same moment come back spread over the whole step. A first
  // step of 8 s keeps a fleet's retries after a broker restart to about an eighth of the fleet
  // per second, at the cost of 4 s on average for a single agent after a short loss.
  // The run of retries, and with it the step, goes back to the start only once a connection
  // proved healthy: the broker granted the subscription and the connection then lasted
  // `healthy_after`. A broker that accepts and then drops or refuses the subscription at once
  // sees the back-off grow, not a connection every few seconds from every device.
  std::chrono::milliseconds retry_first{8000};
  std::chrono::milliseconds retry_cap{60000};
  std::chrono::milliseconds healthy_after{30000};
  // Silence after which the client pings the broker. A connection on which nothing came from
  // the broker for one and a half keep-alives is ended (a ping answered in time always comes
  // sooner). The client library takes no less than 5 s.
  std::chrono::seconds keepalive{60};
  // The bound on each step of a connection attempt that the network may hold up: the look-up
  // of the broker's name, and for each of its addresses (tried in a random order) the TCP
  // connect, the TLS handshake and the broker's answer to the CONNECT, each within the bound.
  // An address that times out gives its turn to the next. Once accepted, the broker's answer to
  // the subscription is awaited as long: without one the connection is ended and tried again
  // with the back-off. An attempt never holds up connect()
  // or disconnect(): it runs on the network thread, and a stop ends it within a fraction of a
  // second.
  std::chrono::milliseconds connect_timeout{10000};
  // How many inbound commands, and how many bytes of them, may wait for the command thread; a
  // command beyond either is dropped.
  std::size_t queue_max_commands = 65536;
  std::size_t queue_max_bytes = std::size_t{64} << 20;
  // The owner starts a new session as soon as enrolment stores an endpoint, so a session
  // without one says so instead of advising a restart.
  bool session_follows_enrolment = false;
  // Called on the network thread after the broker accepted a connection, once
  // accepted_connections() counts it and the subscription is asked for, so that an owner that
  // sleeps until its next duty can take the connection's duties at once. Must return quickly
  // and must not call into the session.
  std::function<void()> on_accepted;
  // Where events (and, when it keeps them, telemetry and discovery reports) wait while the
  // session cannot hand them to the broker; without one they are dropped. An owner that makes
  // one session after another hands each the same outbox.
  std::shared_ptr<mqtt::Outbox> outbox;
  // The least time between two deliveries from the outbox after a connection (50 a second), so
  // that a fleet coming back after a broker restart does not flood it.
  std::chrono::milliseconds outbox_interval{20};
};

class QuorvinMQTTClient {
 public:
  // Takes every setting once. Never fails on missing or bad TLS material: it logs and leaves
  // the instance without a client. Reads the TLS files on the calling thread; starts no thread.
  explicit QuorvinMQTTClient(MqttSettings settings, CommandCallback on_command = {},
                             MqttOptions options = {});
  // Disconnects first (see disconnect()). Must not run on the session's own command thread.
  ~QuorvinMQTTClient();
  QuorvinMQTTClient(const QuorvinMQTTClient&) = delete;
  QuorvinMQTTClient& operator=(const QuorvinMQTTClient&) = delete;

  // "orlimo/quorvin/<device id>"
  const std::string& topic_prefix() const;

  // Opens the session and starts the network thread; returns at once, the first attempt (name
  // look-up, TCP connect, handshake) runs on the network thread. Without a client it only warns;
  // a failed first attempt is logged and retried with the back-off. Later calls do nothing.
  void connect();
  // Closes the session and stops the network and command threads. While connected it first
  // waits, at most 5 s with the DISCONNECT included, for the broker to acknowledge what was
  // published; otherwise it ends an attempt under way and returns within a second. The command in
  // hand is finished first, commands still queued are dropped. Later calls do nothing. A command
  // callback may call it; it must never destroy the session it runs on.
  void disconnect();

  // Moving the device onto a new session under the same client id (a renewed certificate),
  // without losing a command the broker handed to either:
  //   successor.hold_commands(); current.retire(); [the owner's publishes now go to the
  //   successor] successor.connect(); [wait until it is accepted: the broker hands it the client
  //   id and ends the current connection] successor.release_commands(
  //   current.disconnect_keeping_commands());
  // With a clean session, a command the platform publishes between the broker's take-over and
  // the successor's subscription still reaches neither; a persistent session closes that gap.
  //
  // Before connect(): commands are queued as they come and none is handled (not even a PING on
  // the network thread) until release_commands(). Main thread.
  void hold_commands();
  // Makes no further connection attempt (the connection up now stays until the broker ends
  // it, which its end then logs as a hand-over, not a loss) and handles no more commands: waits
  // for the command in hand to finish, and for the broker to acknowledge what was published
  // (at most 5 s, no longer than the connection lasts); what arrives from now on waits for
  // disconnect_keeping_commands(). Main thread, never the session's command thread.
  void retire();
  // As disconnect(), but returns the commands received and not yet handled, in arrival order,
  // instead of dropping them. Main thread.
  std::vector<std::string> disconnect_keeping_commands();
  // Ends hold_commands(): `earlier` (another session's, in arrival order) are handled first,
  // then what this session queued meanwhile. Main thread.
  void release_commands(std::vector<std::string> earlier);

  // Wraps the payload in the envelope and publishes it at QoS 1 on <prefix>/<type lower-cased>.
  // An "EVENT" (and a "TELEMETRY" or "DISCOVERY" while the outbox keeps reports) goes to the
  // outbox instead while not connected, or while the outbox still holds messages (so that they
  // keep their order), or when the library refuses it; the session delivers it after the next
  // accepted connection. Anything else is dropped, with a debug line, while not connected.
  // Returns the publish's ticket for wait_acknowledged, or 0 when nothing was handed to the
  // broker (kept, dropped, failed, or taken by the test recorder). Any thread.
  std::uint64_t publish(const std::string& msg_type, const Json& payload);
  // Publishes an "EVENT" envelope whose payload starts with event_type; returns as publish().
  // Any thread.
  std::uint64_t publish_event(const std::string& event_type, const Json& payload);
  // As publish_event, but never kept in the outbox: for an event its caller publishes again
  // itself at the next connection until it went out. Any thread.
  std::uint64_t publish_event_unkept(const std::string& event_type, const Json& payload);
  // Waits at most `timeout` for the broker's acknowledgement of the publish of `ticket`; true
  // once it came. A message the broker has not acknowledged when a connection ends is sent
  // again on the next connection of this session, so the wait may span a reconnection. False
  // at once for the ticket 0. Any thread but the session's network thread.
  bool wait_acknowledged(std::uint64_t ticket, std::chrono::milliseconds timeout) const;

  // True from the broker's acceptance of a connection until it is lost or closed.
  bool is_connected() const;
  // Waits until a connection has been accepted, or the time runs out.
  bool wait_connected(std::chrono::milliseconds timeout) const;
  // How many connections the broker has accepted so far (0 before the first); a change tells
  // a polling thread that a new connection began. Any thread.
  std::uint64_t accepted_connections() const;
  // True while a connection may still come: connect() ran with a client and disconnect() did
  // not.
  bool may_connect() const;
  // Why the latest connection attempt failed ("TLS alert from the broker: certificate
  // revoked", a connection failure, ...); empty before any failure and once a connection is
  // accepted. Any thread.
  std::string last_connection_failure() const;

  // Test seams, for driving the command path without a broker. deliver_for_testing hands
  // message bytes to the same handling the command thread gives a broker's message, on the
  // calling thread. With a recorder set, every publish goes to it (type and payload, before
  // the envelope) instead of the broker, connected or not; an empty recorder removes it.
  using PublishRecorder = std::function<void(const std::string& msg_type, const Json& payload)>;
  void deliver_for_testing(const std::string& bytes);
  void set_publish_recorder_for_testing(PublishRecorder recorder);
  // Puts `resolver` in place of the system's look-up of the broker's name (resolve_host): it
  // gets the endpoint and gives its addresses or throws; an empty one restores the system's.
  // Before connect() only.
  using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
  void set_resolver_for_testing(Resolver resolver);
  // How many publishes of this session await the broker's acknowledgement.
  std::size_t unacknowledged_for_testing() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvin
