// What the agent does around its MQTT session: a new session after enrolment, the duties of each
// accepted connection, the start-up update events, and the hand-over to a swapped-in or restored
// executable.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quorvin/agent/agent.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/common/sha256.hpp"
#include "quorvin/mqtt/outbox.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/update/trial.hpp"
#include "quorvin/update/updater.hpp"

namespace quorvin {

namespace {

Logger duties_log() { return get_logger("quorvin.agent"); }

// The digest of a certificate file, or a marker when it cannot be read: new material under the
// same name makes a different fingerprint, and no secret is kept in memory.
std::string file_digest(const std::string& path) {
  if (path.empty()) return "-";
  try {
    return sha256_of(std::filesystem::path(path));
  } catch (const std::exception&) {
    return "unreadable";
  }
}

// How long a new session's first attempt may hold up the end of the one it replaces.
constexpr std::chrono::seconds HAND_OVER_WAIT{15};

// How long a connection's start-up report may wait for the broker's acknowledgement.
constexpr std::chrono::seconds ACKNOWLEDGEMENT_WAIT{10};

// Waits for the broker's acknowledgement of the publish `ticket` (0: it was not sent), at most
// ACKNOWLEDGEMENT_WAIT, and no longer than the connection lasts or `running` stays true (a stop
// ends the wait within a quarter of a second). The main thread.
bool await_acknowledgement(const QuorvinMQTTClient& session, std::uint64_t ticket,
                           const std::atomic<bool>& running) {
  const auto give_up = std::chrono::steady_clock::now() + ACKNOWLEDGEMENT_WAIT;
  while (ticket != 0 && running.load()) {
    if (session.wait_acknowledged(ticket, std::chrono::milliseconds(250))) return true;
    if (!session.is_connected() || std::chrono::steady_clock::now() >= give_up) break;
  }
  return false;
}

}  // namespace

std::string QuorvinAgent::session_fingerprint() const {
  std::lock_guard hold(config.lock);
  return config.mqtt_endpoint + "\n" + std::to_string(config.mqtt_port) + "\n" + config.device_id +
         "\n" + config.mqtt_cert_path + "\n" + file_digest(config.mqtt_cert_path) + "\n" +
         config.mqtt_key_path + "\n" + file_digest(config.mqtt_key_path) + "\n" +
         config.mqtt_ca_path + "\n" + file_digest(config.mqtt_ca_path);
}

void QuorvinAgent::renew_session_if_changed(bool connect) {
  std::string fingerprint = session_fingerprint();
  if (fingerprint == session_settings) return;
  duties_log()->info("Enrolment stored new MQTT settings — starting a new MQTT session");
  const auto began = std::chrono::steady_clock::now();
  std::unique_ptr<QuorvinMQTTClient> renewed;
  {
    std::lock_guard hold(config.lock);
    renewed = std::make_unique<QuorvinMQTTClient>(
        mqtt_settings_now(), [this](const Json& command) { _handle_command(command); }, seams.mqtt);
  }
  // The old session handles nothing more (its command in hand first) and tries no more; its
  // connection stays up, and what it still receives waits for the new session, which handles
  // nothing until then either. So only the broker's take-over of the client id lies between
  // the two, and the commands stay one at a time and in arrival order.
  renewed->hold_commands();
  // Only a connected session has a connection worth keeping until the new one is accepted.
  const bool hand_over = mqtt->is_connected();
  mqtt->retire();
  {
    // An update check on its worker may publish meanwhile: it waits for the new session.
    std::lock_guard hold_session(session_swap);
    mqtt.swap(renewed);
  }
  session_settings = std::move(fingerprint);
  seen_connections = 0;
  if (connect) {
    mqtt->connect();
    if (hand_over && await_hand_over()) {
      duties_log()->info("The new MQTT session took over in {} ms",
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - began)
                             .count());
    }
  }
  std::vector<std::string> carried = renewed->disconnect_keeping_commands();
  renewed.reset();
  if (!carried.empty()) {
    duties_log()->info(
        "{} command(s) the previous MQTT session received are handled on the new one",
        carried.size());
  }
  mqtt->release_commands(std::move(carried));
}

bool QuorvinAgent::await_hand_over() {
  // The new pair's first attempt: the TLS handshake and the broker's acceptance, which ends the
  // old session's connection. A failure ends the wait (the new session retries by itself).
  const auto give_up = std::chrono::steady_clock::now() + HAND_OVER_WAIT;
  while (running.load() && mqtt->may_connect() && std::chrono::steady_clock::now() < give_up) {
    if (mqtt->wait_connected(std::chrono::milliseconds(100))) return true;
    if (!mqtt->last_connection_failure().empty()) return false;
  }
  return false;
}

MqttSettings QuorvinAgent::mqtt_settings_now() const {
  MqttSettings settings{config.mqtt_endpoint,  config.mqtt_port,     config.device_id,
                        config.mqtt_cert_path, config.mqtt_key_path, config.mqtt_ca_path};
  settings.persistent_session = persistent_session;
  return settings;
}

std::optional<std::uint64_t> QuorvinAgent::publish_startup_event() {
  const bool connected = mqtt->is_connected();
  std::optional<std::uint64_t> applied;
  if (pending_health_failure) {
    mqtt->publish_event_unkept("UPDATE_FAILED",
                               Json::object({{"stage", pending_health_failure_stage},
                                             {"reason", *pending_health_failure}}));
  }
  // Never kept in the outbox: these stay due, and go out again, until a connection took them.
  if (_pending_update_failure && !_pending_update_failure->empty()) {
    mqtt->publish_event_unkept("UPDATE_FAILED",
                               Json::object({{"stage", pending_update_failure_stage},
                                             {"reason", *_pending_update_failure}}));
  } else if (_pending_update_applied && !_pending_update_applied->empty()) {
    applied = mqtt->publish_event_unkept(
        "UPDATE_APPLIED",
        Json::object({{"version", *_pending_update_applied}, {"running_version", AGENT_VERSION}}));
  }
  if (!connected) return applied;
  if (pending_health_failure) report_rollback();
  pending_health_failure.reset();
  _pending_update_failure.reset();
  // UPDATE_APPLIED stays due until the broker has acknowledged it (see on_connection).
  if (!applied) _pending_update_applied.reset();
  return applied;
}

bool QuorvinAgent::await_first_connection() {
  const auto give_up = std::chrono::steady_clock::now() + seams.first_connection_wait;
  while (running.load() && mqtt->may_connect() && std::chrono::steady_clock::now() < give_up) {
    if (mqtt->wait_connected(std::chrono::milliseconds(250))) break;
  }
  if (!mqtt->is_connected()) {
    publish_startup_event();
    return false;
  }
  seen_connections = mqtt->accepted_connections();
  on_connection();
  return true;
}

void QuorvinAgent::on_connection() {
  publish_identity_reset();
  const std::optional<std::uint64_t> applied = publish_startup_event();
  if (trial_deadline || applied) {
    // The first accepted connection proves the version: no rollback from now on, also not by a
    // later start (the record says passed). The record is also what makes a start report
    // UPDATE_APPLIED, so it goes (the backup stays) only once the broker has acknowledged that
    // report; until then every new connection, and every start, reports it again.
    trial_deadline.reset();
    pass_trial(AGENT_VERSION);
    if (!applied || await_acknowledgement(*mqtt, *applied, running)) {
      end_trial(AGENT_VERSION);
      _pending_update_applied.reset();
    } else {
      duties_log()->warn("The broker has not acknowledged UPDATE_APPLIED — it is reported again");
    }
  }
  _send_heartbeat();
}

void QuorvinAgent::apply_offline_buffer() {
  const std::shared_ptr<mqtt::Outbox>& outbox = seams.mqtt.outbox;
  if (!outbox) return;
  bool keep;
  std::int64_t kib;
  {
    std::lock_guard hold(config.lock);
    keep = config.offline_buffer_telemetry;
    kib = config.offline_buffer_max_kib;
  }
  // No bound below nothing, and none beyond what a data folder can sensibly hold.
  kib = std::clamp<std::int64_t>(kib, 0, OFFLINE_BUFFER_MAX_KIB);
  const std::size_t dropped = outbox->set_reports(keep, static_cast<std::size_t>(kib) << 10);
  if (dropped > 0) {
    duties_log()->warn("Dropped {} kept telemetry or discovery report(s) beyond the new bound",
                       dropped);
  }
}

bool QuorvinAgent::hand_over_process() {
  // A stop requested by now (also during the swap) ends this process with 0 instead: the
  // service manager does not start it again, and the next start runs the file now in place.
  const auto stop_pending = [this] {
    log_pending_signal();
    if (running.load()) return false;
    duties_log()->info(
        "Stop requested — not starting the executable now in place; the next start "
        "runs it");
    return true;
  };
  if (stop_pending()) return true;
  duties_log()->info("Starting the executable now in place");
  spdlog::apply_all([](const Logger& logger) { logger->flush(); });
  try {
    seams.hand_over();
  } catch (const std::exception& error) {
    duties_log()->error("Could not start the executable now in place: {} — running on",
                        error.what());
    hand_over_failure = error.what();
    return false;
  }
  // The hand-over declined at the last moment because a stop came.
  if (stop_pending()) return true;
  // Only where a process cannot replace its own program: the service manager starts it.
  duties_log()->info("Exiting with code {} so that the service manager starts it",
                     SENTINEL_EXIT_CODE);
  _deferred_exit_code.store(SENTINEL_EXIT_CODE);
  running.store(false);
  return true;
}

bool QuorvinAgent::roll_back_overdue_trial() {
  // No staging may go on while the previous version is put back and possibly run.
  finish_update_check(true);
  trial_deadline.reset();
  try {
    roll_back_update(AGENT_VERSION,
                     trial_timeout_text(seams.trial_bound.value_or(TRIAL_DEFAULT_BOUND)));
  } catch (const std::exception& error) {
    duties_log()->error("Rollback of {} failed: {} — it runs on", AGENT_VERSION, error.what());
    return false;
  }
  mqtt->disconnect();
  if (!hand_over_process()) {
    // The previous version is in place: the service manager starts it.
    _deferred_exit_code.store(SENTINEL_EXIT_CODE);
    running.store(false);
  }
  return true;
}

void QuorvinAgent::publish_identity_reset() {
  const std::optional<Json> event = identity_keeper->reset_event();
  if (!event || !mqtt->is_connected()) return;
  if (mqtt->publish_event("DEVICE_IDENTITY_RESET", *event) != 0) {
    duties_log()->info("Reported DEVICE_IDENTITY_RESET (previous device {})",
                       (*event)["previous_device_id"].get<std::string>());
    identity_keeper->reset_event_published();
  }
}

double QuorvinAgent::identity_duty(std::int64_t heartbeat_interval) {
  if (!mqtt->is_connected()) identity_keeper->broker_refused(mqtt->last_connection_failure());
  const auto outcome =
      identity_keeper->run_due(heartbeat_interval, [this] { return !running.load(); });
  if (outcome == identity::DutyOutcome::pair_replaced) {
    // The session's fingerprint covers the pair's files: a new session on the new pair.
    renew_session_if_changed(true);
  }
  const std::optional<std::int64_t> due = identity_keeper->next_due();
  if (!due) return std::numeric_limits<double>::infinity();
  return seams.now() + static_cast<double>(std::max<std::int64_t>(1, *due - seams.system_time()));
}

}  // namespace quorvin
