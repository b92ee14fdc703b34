// The MQTT session's construction, its inbound commands and its publishing, and the session's
// interface. The connection itself lives in connection.cpp.
#include "quorvin/mqtt/session.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/text.hpp"
#include "quorvin/mqtt/command.hpp"
#include "quorvin/mqtt/envelope.hpp"
#include "quorvin/mqtt/session_impl.hpp"
#include "quorvin/os/net_socket.hpp"

namespace quorvin {

namespace {

// Sets the client library up once per process, whichever session comes first.
void library_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    mosquitto_lib_init();
    // A broker that closes the connection mid-write must fail the write, not end the process.
    ignore_broken_pipe_signal();
  });
}

}  // namespace

std::string mqtt::errno_description(int error_number) {
  return fmt::format("[Errno {}] {}", error_number, std::strerror(error_number));
}

QuorvinMQTTClient::Impl::Impl(MqttSettings settings_, CommandCallback on_command_,
                              MqttOptions options_)
    : settings(std::move(settings_)),
      options(options_),
      keepalive_seconds(static_cast<int>(options.keepalive.count())),
      prefix("orlimo/quorvin/" + settings.device_id),
      on_command(std::move(on_command_)),
      commands(options.queue_max_commands, options.queue_max_bytes) {}

QuorvinMQTTClient::Impl::~Impl() {
  shutdown();
  if (command_thread.joinable()) {
    if (command_thread.get_id() == std::this_thread::get_id()) {
      // Destroyed from inside its own command callback, which the interface forbids.
      std::terminate();
    } else {
      command_thread.join();
    }
  }
  if (client != nullptr) mosquitto_destroy(client);
}

// ---------------------------------------------------------------------------------------------
// Construction

void QuorvinMQTTClient::Impl::build_client() {
  library_init();
  if (settings.endpoint.empty()) {
    if (options.session_follows_enrolment) {
      log->info("No MQTT endpoint configured yet — the session starts once enrolment provides one");
    } else {
      log->warn("No MQTT endpoint configured — register first, then restart the agent");
    }
    return;
  }
  client = mosquitto_new(settings.device_id.c_str(), !settings.persistent_session, this);
  if (client == nullptr) {
    log->error("Failed to create the MQTT client: {}", mqtt::errno_description(errno));
    return;
  }
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  // The network loop runs on a thread of ours, and other threads publish.
  mosquitto_threaded_set(client, true);
  mosquitto_connect_callback_set(client, &Impl::on_connect_cb);
  mosquitto_disconnect_callback_set(client, &Impl::on_disconnect_cb);
  mosquitto_message_callback_set(client, &Impl::on_message_cb);
  mosquitto_publish_callback_set(client, &Impl::on_publish_cb);
  mosquitto_subscribe_callback_set(client, &Impl::on_subscribe_cb);
  mosquitto_log_callback_set(client, &Impl::on_log_cb);

  if (settings.cert_path.empty() || settings.key_path.empty() || settings.ca_path.empty()) {
    log->warn(
        "MQTT certificate paths are not populated — register first; the agent will not "
        "connect to MQTT");
    discard_client();
    return;
  }
  try {
    const mqtt::SslContextPtr context = mqtt::build_ssl_context(
        settings.cert_path, settings.key_path, settings.ca_path, settings.endpoint, handshake);
    mosquitto_int_option(client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    // The client takes its own reference to the context.
    const int rc = mosquitto_void_option(client, MOSQ_OPT_SSL_CTX, context.get());
    if (rc != MOSQ_ERR_SUCCESS) throw mqtt::TlsMaterialError(mosquitto_strerror(rc), false);
  } catch (const FileNotFoundError& error) {
    log->error("Cert file missing: {}. Agent will not connect until register completes.",
               error.what());
    discard_client();
  } catch (const std::exception& error) {
    log->error("Failed to build SSL context for MQTT: {}", error.what());
    discard_client();
    return;
  }
  try {
    proxy = choose_proxy(settings.endpoint);
  } catch (const ValueError& error) {
    log->error("Cannot connect to MQTT: {}", error.what());
    discard_client();
  }
}

void QuorvinMQTTClient::Impl::discard_client() {
  mosquitto_destroy(client);
  client = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Inbound commands

void QuorvinMQTTClient::Impl::_on_message(const mosquitto_message* message) {
  if (message->retain) {
    log->warn("Dropped a retained message on {}: a retained message is not a command",
              message->topic != nullptr ? message->topic : "");
    return;
  }
  std::string bytes;
  if (message->payload != nullptr && message->payloadlen > 0) {
    bytes.assign(static_cast<const char*>(message->payload),
                 static_cast<std::size_t>(message->payloadlen));
  }
  using State = mqtt::CommandQueue::State;
  const State state = commands.state();
  if (state == State::Stopped) return;
  // A PING's answer only publishes, so it needs no thread of its own: with nothing ahead of
  // it, it is answered here, which keeps the order and spares the round trip two thread
  // hand-offs (to the command thread and back to this one for the write). Only this thread
  // queues commands, so none can arrive ahead of it meanwhile.
  // A command that finds the queue idle is parsed here, once: a PING is answered, anything
  // else goes to the command thread with its parse.
  // A hold (retire(), hold_commands()) that began meanwhile sends the PING to the queue too.
  bool ahead = false;  // its parse went to parsed_ahead
  if (state == State::Idle) {
    ParsedCommand parsed = parse(bytes);
    if (parsed.command && mqtt::is_ping(*parsed.command)) {
      if (commands.begin_inline()) {
        dispatch(*parsed.command);
        commands.done();
        return;
      }
    } else {
      std::lock_guard hold(parsed_ahead_lock);
      parsed_ahead = std::move(parsed);
      ahead = true;
    }
  }
  const std::size_t size = bytes.size();
  const auto offer = commands.offer(std::move(bytes));
  using Outcome = mqtt::CommandQueue::Offer::Outcome;
  if (ahead && offer.outcome != Outcome::Accepted) {
    std::lock_guard hold(parsed_ahead_lock);
    parsed_ahead.reset();
  }
  if (offer.outcome == Outcome::Dropped) {
    // The first drop of a run of them says why; the next accepted command reports how many.
    if (offer.dropped_before == 0) {
      log->error(
          "Dropped a command of {} bytes: {} commands ({} bytes) are already waiting, the most "
          "this agent queues",
          size, offer.waiting, offer.waiting_bytes);
    }
  } else if (offer.outcome == Outcome::Accepted && offer.dropped_before > 0) {
    log->warn(
        "The command queue takes commands again; {} command(s) were dropped while it was "
        "full",
        offer.dropped_before);
  }
}

QuorvinMQTTClient::Impl::ParsedCommand QuorvinMQTTClient::Impl::parse(const std::string& bytes) {
  ParsedCommand parsed;
  try {
    parsed.command = mqtt::parse_command(bytes);
  } catch (const std::exception& error) {
    parsed.error = error.what();
  }
  return parsed;
}

void QuorvinMQTTClient::Impl::run_commands() {
  while (auto bytes = commands.take()) {
    std::optional<ParsedCommand> parsed;
    {
      std::lock_guard hold(parsed_ahead_lock);
      parsed.swap(parsed_ahead);
    }
    if (parsed) {
      handle_parsed(*parsed);
    } else {
      handle_command(*bytes);
    }
    commands.done();
  }
}

void QuorvinMQTTClient::Impl::handle_command(const std::string& bytes) {
  handle_parsed(parse(bytes));
}

void QuorvinMQTTClient::Impl::handle_parsed(const ParsedCommand& parsed) {
  if (!parsed.command) {
    log->error("Failed to process MQTT message: {}", parsed.error);
    return;
  }
  dispatch(*parsed.command);
}

void QuorvinMQTTClient::Impl::dispatch(const Json& command) {
  try {
    const auto type = command.find("type");
    log->info("Received command: {}", type != command.end() ? text_of(*type) : "unknown");
    if (on_command) on_command(command);
  } catch (const std::exception& error) {
    log->error("Failed to process MQTT message: {}", error.what());
  } catch (...) {
    log->error("Failed to process MQTT message: {}", "unknown failure");
  }
}

// ---------------------------------------------------------------------------------------------
// Publishing

std::uint64_t QuorvinMQTTClient::Impl::publish(const std::string& msg_type, const Json& payload,
                                               bool keepable) {
  if (recorder) {
    recorder(msg_type, payload);
    return 0;
  }
  mqtt::KeptKind kind = mqtt::KeptKind::event;
  const bool kept_class = keepable && keepable_kind(msg_type, kind);
  if (!kept_class && (client == nullptr || !connected)) {
    log->debug("MQTT not connected — skipping publish of {}", msg_type);
    return 0;
  }
  const std::string topic = prefix + "/" + ascii_lower(msg_type);
  // Built once: a kept message goes out later with the envelope (and its time) of now.
  const std::string text = to_wire_json(make_envelope(settings.device_id, msg_type, payload));
  if (kept_class && (client == nullptr || must_wait())) {
    keep(kind, msg_type, topic, text);
    return 0;
  }
  int rc = MOSQ_ERR_SUCCESS;
  // Remembered until the broker acknowledges it, so that disconnect() and the sender can wait
  // for it.
  const std::uint64_t ticket = acknowledgements.track([&] {
    int mid = 0;
    rc = mosquitto_publish(client, &mid, topic.c_str(), static_cast<int>(text.size()), text.data(),
                           QOS, false);
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
  });
  if (rc != MOSQ_ERR_SUCCESS) {
    log->debug("Publish of {} failed: {}", msg_type, mosquitto_strerror(rc));
    // The connection ended meanwhile: kept, it goes out after the next one.
    if (kept_class) keep(kind, msg_type, topic, text);
    return 0;
  }
  log->debug("Published {} to {}", msg_type, topic);
  return ticket;
}

// ---------------------------------------------------------------------------------------------
// The interface

QuorvinMQTTClient::QuorvinMQTTClient(MqttSettings settings, CommandCallback on_command,
                                     MqttOptions options)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(on_command), options)) {
  impl_->build_client();
}

QuorvinMQTTClient::~QuorvinMQTTClient() = default;

const std::string& QuorvinMQTTClient::topic_prefix() const { return impl_->prefix; }

void QuorvinMQTTClient::connect() { impl_->connect(); }

void QuorvinMQTTClient::disconnect() { impl_->shutdown(); }

void QuorvinMQTTClient::hold_commands() { impl_->commands.hold(); }

void QuorvinMQTTClient::retire() { impl_->retire(); }

std::vector<std::string> QuorvinMQTTClient::disconnect_keeping_commands() {
  impl_->shutdown();
  return impl_->commands.take_stranded();
}

void QuorvinMQTTClient::release_commands(std::vector<std::string> earlier) {
  impl_->commands.release(std::move(earlier));
}

std::uint64_t QuorvinMQTTClient::publish(const std::string& msg_type, const Json& payload) {
  return impl_->publish(msg_type, payload);
}

std::uint64_t QuorvinMQTTClient::publish_event(const std::string& event_type, const Json& payload) {
  return impl_->publish("EVENT", make_event_payload(event_type, payload));
}

std::uint64_t QuorvinMQTTClient::publish_event_unkept(const std::string& event_type,
                                                      const Json& payload) {
  return impl_->publish("EVENT", make_event_payload(event_type, payload), false);
}

bool QuorvinMQTTClient::wait_acknowledged(std::uint64_t ticket,
                                          std::chrono::milliseconds timeout) const {
  return impl_->acknowledgements.wait_acknowledged(ticket, timeout);
}

std::size_t QuorvinMQTTClient::unacknowledged_for_testing() const {
  return impl_->acknowledgements.outstanding();
}

void QuorvinMQTTClient::deliver_for_testing(const std::string& bytes) {
  impl_->handle_command(bytes);
}

void QuorvinMQTTClient::set_publish_recorder_for_testing(PublishRecorder recorder) {
  impl_->recorder = std::move(recorder);
}

void QuorvinMQTTClient::set_resolver_for_testing(Resolver resolver) {
  impl_->resolver = std::move(resolver);
}

bool QuorvinMQTTClient::is_connected() const { return impl_->connected; }

std::uint64_t QuorvinMQTTClient::accepted_connections() const { return impl_->accepted.load(); }

std::string QuorvinMQTTClient::last_connection_failure() const {
  std::lock_guard hold(impl_->mutex);
  return impl_->last_failure;
}

bool QuorvinMQTTClient::may_connect() const {
  std::lock_guard hold(impl_->mutex);
  return impl_->client != nullptr && impl_->started && !impl_->stopping;
}

bool QuorvinMQTTClient::wait_connected(std::chrono::milliseconds timeout) const {
  std::unique_lock hold(impl_->mutex);
  return impl_->changed.wait_for(hold, timeout, [&] { return impl_->connected.load(); });
}

}  // namespace quorvin
