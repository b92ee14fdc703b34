#pragma once
// The MQTT session's inner state, shared by its two halves: session.cpp (construction, inbound
// commands, publishing) and connection.cpp (connecting, back-off, the network thread, stopping;
// the name's look-up in name_lookup.cpp; the watch over an accepted connection in
// connection_watch.cpp).
// Internal to the mqtt module.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvin/common/logging.hpp"
#include "quorvin/common/proxy.hpp"
#include "quorvin/mqtt/acknowledgements.hpp"
#include "quorvin/mqtt/command_queue.hpp"
#include "quorvin/mqtt/outbox.hpp"
#include "quorvin/mqtt/session.hpp"
#include "quorvin/mqtt/tls.hpp"

namespace quorvin {

namespace mqtt {

// "[Errno <n>] <the system's description>", as the session's log lines give a system error.
std::string errno_description(int error_number);

// One look-up of the broker's name, on a thread of its own (connection.cpp).
struct NameLookup;

}  // namespace mqtt

struct QuorvinMQTTClient::Impl {
  static constexpr int QOS = 1;  // of every publish and of the subscription
  // How often a network thread still in an attempt looks whether disconnect() began: the bound
  // on how long a stop waits for an attempt.
  static constexpr std::chrono::milliseconds ATTEMPT_POLL{100};

  const MqttSettings settings;
  const MqttOptions options;
  const int keepalive_seconds;  // of every connection
  const std::string prefix;
  CommandCallback on_command;
  PublishRecorder recorder;  // test seam: set before any thread starts
  Resolver resolver;         // test seam in place of resolve_host: set before any thread starts
  Logger log = get_logger("quorvin.mqtt");
  // The proxy every attempt goes through (the shared choice for the endpoint), or none; set by
  // build_client.
  std::optional<ProxyChoice> proxy;

  std::atomic<bool> connected{false};
  mosquitto* client = nullptr;
  mqtt::HandshakeReport handshake;  // filled by the TLS callbacks; outlives the client

  // Connection management. Each attempt, and the connection it makes, runs on a thread of our
  // own (the network thread), which ends with that connection: the library never reconnects by
  // itself. The supervisor thread starts the network thread of every attempt, the first at
  // once and the others after its back-off, whenever a network thread ends other than by
  // disconnect().
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool started = false;           // connect() ran
  bool stopping = false;          // disconnect() began
  bool retiring = false;          // retire() ran: no further attempt
  bool loop_ending = false;       // the network thread's connection is over; it is on its way out
  bool retry_wanted = false;      // the supervisor should try again
  bool loss_logged = false;       // the current connection's loss has had its warning
  bool attempt_accepted = false;  // the broker accepted the current attempt
  bool attempt_refused = false;   // the broker refused the current attempt (already logged)
  int subscription_mid = -1;      // the current connection's subscription request
  // When the broker accepted the current attempt; the subscription's answer is awaited from
  // then, within the connect bound. Unset until it did.
  std::optional<std::chrono::steady_clock::time_point> accepted_at;
  // When the broker granted the current connection's subscription; unset until it did.
  std::optional<std::chrono::steady_clock::time_point> subscription_granted;
  bool ever_accepted = false;
  std::atomic<std::uint64_t> accepted{0};  // connections the broker accepted, all told
  bool failure_logged = false;             // the first connection's failure has had its error line
  // Attempts in a row that did not end in a healthy connection (see MqttOptions::healthy_after),
  // for the back-off.
  int failures = 0;
  std::string library_error;  // the library's last error message in the current attempt
  std::string last_failure;   // why the latest attempt failed; empty once one is accepted
  // Publishes of the session that the broker has not yet acknowledged, across its connections.
  mqtt::Acknowledgements acknowledgements;
  // Held by the network thread while it starts a connection on the client, and by disconnect()
  // while it asks the client to end one, so that neither sees the other's half-made socket.
  // Taken before `mutex` when both are held.
  std::mutex socket_mutex;
  std::thread network;
  std::thread supervisor;
  // The look-up an attempt gave up waiting for, still running: the next attempt waits on it
  // again rather than start another, so that a resolver that hangs holds one thread, not one
  // per attempt. Only the network thread touches it (one at a time, each joined before the
  // next starts).
  std::shared_ptr<mqtt::NameLookup> pending_lookup;

  // Delivery of what the outbox holds, oldest first and one at a time, after each accepted
  // connection (delivery.cpp); started by connect() when the session has an outbox, joined by
  // shutdown() once the connection is over.
  std::thread delivery;

  // Command handling, one at a time on a thread of its own, in arrival order. A PING that
  // finds nothing queued or running is answered on the network thread instead (see
  // _on_message).
  mqtt::CommandQueue commands;
  std::thread command_thread;

  // A message checked and parsed: the command, or what is wrong with the message.
  struct ParsedCommand {
    std::optional<Json> command;
    std::string error;  // when there is no command
  };
  // The parse of the command the network thread queued into an idle queue (it parsed it to
  // look for a PING), so that the command thread, whose next command it is, does not parse it
  // again. Set before the offer and only when it was accepted; taken by the command thread
  // with that command. Under parsed_ahead_lock.
  std::mutex parsed_ahead_lock;
  std::optional<ParsedCommand> parsed_ahead;

  // Stores the settings; no client yet (build_client makes it).
  Impl(MqttSettings settings_, CommandCallback on_command_, MqttOptions options_);
  // Stops everything (shutdown()) and destroys the client. Ends the process when run on the
  // session's own command thread, which the interface forbids.
  ~Impl();

  // ---- construction (session.cpp)

  // Creates the client and hands it the TLS context; on any failure logs why and leaves no
  // client. Caller's thread, before any other thread of the session exists.
  void build_client();
  // Destroys the client made so far; the session stays without one.
  void discard_client();

  // ---- inbound commands (session.cpp)

  // A message on the commands topic (network thread): queued for the command thread, or, for a
  // PING with nothing ahead of it, answered at once. A retained message, or one that finds the
  // queue full, is dropped and logged; nothing is taken once disconnect() began.
  void _on_message(const mosquitto_message* message);
  // Checks and parses one message (mqtt::parse_command). Never throws.
  static ParsedCommand parse(const std::string& bytes);
  // The command thread: handles the queued commands one after another until disconnect().
  void run_commands();
  // Checks and parses one message and hands it on; what is wrong with it is logged. Never
  // throws.
  void handle_command(const std::string& bytes);
  // Hands a parsed command on, or logs what is wrong with the message. Never throws.
  void handle_parsed(const ParsedCommand& parsed);
  // Hands a parsed command to the callback on the calling thread; whatever escapes the callback
  // is logged. Never throws.
  void dispatch(const Json& command);

  // ---- publishing (session.cpp)

  // Any thread; see QuorvinMQTTClient::publish. `keepable` false: never goes to the outbox.
  std::uint64_t publish(const std::string& msg_type, const Json& payload, bool keepable = true);

  // ---- the outbox (delivery.cpp)

  // Whether the outbox keeps messages of `msg_type` now, and in which class (`kind`).
  bool keepable_kind(const std::string& msg_type, mqtt::KeptKind& kind) const;
  // Whether a message the outbox keeps must wait there rather than go out now: the session is
  // not connected, or older messages still wait there.
  bool must_wait() const;
  // Keeps a message built for the broker in the outbox and wakes the delivery; logs what could
  // not be kept, and a warning naming how many older messages a bound dropped. Never throws.
  void keep(mqtt::KeptKind kind, const std::string& msg_type, const std::string& topic,
            const std::string& text);
  // The delivery thread: while connected, hands the oldest kept message to the broker, waits
  // for its acknowledgement (across reconnections: the library sends it again), removes it,
  // and waits options.outbox_interval before the next. Starts nothing new once disconnect()
  // began, and ends within a tenth of a second of the connection's end after it.
  void run_delivery();

  // ---- the connection (connection.cpp)

  // Library callbacks, registered by build_client. The log callback runs on whichever thread
  // is in the library; the others on the network thread.
  static void on_log_cb(mosquitto*, void* self, int level, const char* text);
  static void on_connect_cb(mosquitto*, void* self, int rc);
  static void on_disconnect_cb(mosquitto*, void* self, int rc);
  static void on_message_cb(mosquitto*, void* self, const mosquitto_message* message);
  static void on_publish_cb(mosquitto*, void* self, int mid);
  static void on_subscribe_cb(mosquitto*, void* self, int mid, int count, const int* granted);
  // The broker's answer to the attempt: accepted (rc 0) subscribes to the commands topic; a
  // refusal is logged and left to the supervisor.
  void _on_connect(int rc);
  // The broker's answer to the subscription (connection_watch.cpp): granted starts the time
  // after which the connection counts as healthy; refused is logged and ends the connection, so
  // that the supervisor tries again with its back-off instead of leaving a session that hears
  // nothing.
  void on_subscribe(int mid, int count, const int* granted);
  // The broker acknowledged the publish `mid`.
  void on_publish(int mid);
  // The connection ended: rc 0 when disconnect() asked for it, a loss otherwise (logged once).
  void _on_disconnect(int rc);
  // The network thread: one attempt (look-up, then each address in turn until one connects)
  // and the connection it makes, until it is over; then logs the failure or loss and asks the
  // supervisor for another attempt unless disconnect() began.
  void run_network();
  // What an attempt's step ended in.
  enum class Step { next_address, over };
  // The broker's addresses, looked up on a thread nobody waits for, within the connect bound
  // (name_lookup.cpp);
  // none when the look-up failed (its reason in `failure`), timed out, or disconnect() began.
  // A look-up left unfinished by an earlier attempt is waited on again instead of starting
  // another; the one it waits on is kept in `pending_lookup` until it finishes.
  std::vector<std::string> look_up(std::string& failure);
  // Connects to one address and runs the connection until it is over. A TCP connect that fails,
  // or a connect, handshake or CONNECT that gets no answer within the bound, leaves its reason
  // in `failure` and asks for the next address; anything else (a failed handshake, the broker's
  // answer, the connection's end, a stop) ends the attempt, with the library's last code in
  // `rc`.
  Step connect_to(const std::string& address, std::string& failure, int& rc);
  // The wait of an accepted connection's loop, in ms (connection_watch.cpp): until the
  // library's next keep-alive check is due, until the connection has been silent one and a half
  // keep-alives, or, while the subscription's answer is awaited, until the connect bound has
  // passed since the acceptance. Once silent that long, logs it, ends the connection
  // (cut_connection) and sets `cut`; once the subscription went unanswered that long, logs the
  // error, ends the connection with a DISCONNECT and sets `cut`. Either way the connection did
  // not prove healthy, so the back-off keeps its run. Network thread.
  int watch_connection(bool& cut);
  // True once disconnect() began.
  bool stop_requested() const;
  // QuorvinMQTTClient::connect: starts the command thread and the supervisor, which starts the
  // first attempt at once. Once only; never throws.
  void connect();
  // The supervisor thread: keeps trying after a failed attempt or a lost connection, with
  // capped exponential back-off and jitter, until disconnect().
  void supervise();
  // QuorvinMQTTClient::retire: no further attempt, the commands held (the one in hand
  // finished), what was published acknowledged while the connection lasts (at most 5 s).
  void retire();
  // QuorvinMQTTClient::disconnect: stops the supervisor, then the connection (a DISCONNECT when
  // connected), then the command thread. Once only; any thread, the command thread included.
  void shutdown();
  // Wakes the network loop out of a connection that will not finish by itself. The socket is
  // shut down, not closed: the loop still owns and closes it.
  void cut_connection();
};

}  // namespace quorvin
