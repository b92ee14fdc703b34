#pragma once
// The running agent: start sequence, main loop and its duties, enrolment, and the handling of
// commands from the platform.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quorvin/agent/llm.hpp"
#include "quorvin/common/json_util.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/mqtt/session.hpp"

namespace quorvin {

class Updater;

// Seconds from the end of the start sequence to the first update check.
inline constexpr int UPDATE_FIRST_CHECK_DELAY = 60;

// What the agent reads from the host and how it keeps time. Every member left empty takes the
// real facility; tests replace them to drive the schedule in simulated time and to keep probes
// off the machine's own network.
struct AgentSeams {
  std::function<double()> now;        // the system clock, in seconds
  std::function<void(double)> sleep;  // the pause between passes of the main loop
  std::function<Json()> collect_system_info;
  std::function<Json()> collect_metrics;
  std::function<Json()> discover_devices;  // a list of discovered-device records
  MqttOptions mqtt;                        // the MQTT session's timings; defaults are real
};

class QuorvinAgent {
 public:
  // Keeps a reference to `config`, which must outlive the agent. No network activity.
  explicit QuorvinAgent(QuorvinConfig& config, AgentSeams seams = {});
  ~QuorvinAgent();
  QuorvinAgent(const QuorvinAgent&) = delete;
  QuorvinAgent& operator=(const QuorvinAgent&) = delete;

  // Runs the start sequence and the main loop; returns when the agent has stopped.
  void start();

  // Enrols with the platform and stores the MQTT endpoint and certificates. True on success.
  // Never throws; logs its own outcome.
  bool register_();

  // Asks the main loop to stop (as a signal would), keeping the exit code.
  void request_stop();

  int deferred_exit_code() const { return _deferred_exit_code.load(); }
  bool is_running() const { return running.load(); }
  bool is_registered() const { return registered; }
  QuorvinMQTTClient& mqtt_client() { return *mqtt; }
  LLMAssist& llm_assist() { return llm; }

  // The command dispatcher, called by the MQTT session for each inbound command. Failures it
  // does not turn into a result escape to the session, which logs them.
  void _handle_command(const Json& message);

  // A value within ±10 % of `seconds` (unchanged when 0 or less).
  static double _jittered_interval(double seconds);

  // Takes a successful (2xx) registration answer's body: stores its MQTT material and marks
  // the agent registered. Throws on a malformed answer or a file-system failure, leaving the
  // record and files as they were.
  void _accept_registration_answer(const std::string& body);

  // Stores the endpoint, port and certificate material of a registration answer. Throws on
  // a malformed answer or a file-system failure, leaving the record and files as they were.
  void _persist_mqtt_material(const Json& mqtt);

  void _send_heartbeat();
  void _send_telemetry();
  void _run_discovery();
  void _run_update_check();

 private:
  void _publish_command_result(const Json& command_id, const std::string& command,
                               const std::string& status, const std::string& message,
                               const Json& detail = Json::object());
  void _handle_reboot(const Json& payload);
  void _handle_update_command(const Json& payload, const Json& command_id);
  void _handle_config_update_command(const Json& payload, const Json& command_id);
  std::unique_ptr<Updater> _build_updater();
  std::unique_ptr<Updater> _build_updater_for_push(const std::string& manifest_url);
  // Stores a staged update in the configuration and stops the agent with the sentinel code.
  void _store_pending_update(const Json& pending);
  void _stop_for_update();
  void _publish_startup_event();
  void _log_pending_signal();

  QuorvinConfig& config;
  std::atomic<bool> running{false};
  bool registered = false;
  AgentSeams seams;
  std::unique_ptr<QuorvinMQTTClient> mqtt;
  LLMAssist llm;
  std::optional<std::string> _pending_update_failure;
  std::optional<std::string> _pending_update_applied;
  std::atomic<int> _deferred_exit_code{0};
  // Only one update is staged at a time: the periodic check and a pushed UPDATE share the
  // stage folder's file names.
  std::mutex staging;
};

// The body of `quorvin run`: returns the process's exit status.
int cmd_run();

}  // namespace quorvin
