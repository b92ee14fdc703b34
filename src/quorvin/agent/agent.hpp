#pragma once
// The running agent: start sequence, main loop and its duties, enrolment, and the handling of
// commands from the platform.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quorvin/agent/llm.hpp"
#include "quorvin/agent/watchdog.hpp"
#include "quorvin/common/json_util.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/identity/keeper.hpp"
#include "quorvin/mqtt/session.hpp"

namespace quorvin {

class Updater;
class HandledCommands;
struct PendingUpdate;

// The largest bound on kept telemetry and discovery reports, in KiB (1 GiB).
inline constexpr std::int64_t OFFLINE_BUFFER_MAX_KIB = std::int64_t{1} << 20;

// Seconds from the end of the start sequence to the first update check.
inline constexpr int UPDATE_FIRST_CHECK_DELAY = 60;

// What the agent reads from the host and how it keeps time. Every member left empty takes the
// real facility; tests replace them to drive the schedule in simulated time and to keep probes
// off the machine's own network.
struct AgentSeams {
  std::function<double()> now;  // the system clock, in seconds
  // The main loop's wait for its next due duty: up to the given seconds, ending early when
  // woken (a stop, a new connection, a changed setting; see stop_signal::wake). A stand-in may
  // return at any time: the loop then looks at its schedule afresh.
  std::function<void(double)> sleep;
  std::function<Json()> collect_system_info;
  std::function<Json()> collect_metrics;
  std::function<Json()> discover_devices;  // a list of discovered-device records
  // The MQTT session's timings, and its outbox (cmd_run: DATA_DIR/outbox; none by default);
  // defaults are real.
  MqttOptions mqtt;
  std::function<std::int64_t()> system_time;  // seconds since 1970, for the update trial
  // Runs the executable now at the install path in this process's place (replace_process);
  // returns only where that is not possible (Windows: the agent then exits with 85) and throws
  // when it fails.
  std::function<void()> hand_over;
  // The pre-flight of a staged update: the staged program's path and the version it must
  // report; throws PreflightError. Empty means preflight_staged.
  std::function<void(const std::filesystem::path&, const std::string&)> preflight;
  // How long a version on trial has, from its swap, to connect; empty means the default.
  std::optional<std::chrono::seconds> trial_bound;
  // How long the start waits for the session's first connection before the first sweep.
  std::chrono::milliseconds first_connection_wait{10000};
  // Runs the periodic update check on the main loop's thread, which waits for it, instead of a
  // worker thread of its own: for tests that drive the schedule in simulated time, where the
  // loop's sleeps do not wait for the worker.
  bool update_check_on_loop_thread = false;
  // The agent's own watchdog: its bounds, and what it does with a stuck agent (empty: log the
  // reason and end the process with WATCHDOG_EXIT_CODE).
  WatchdogBounds watchdog;
  Watchdog::OnStuck on_stuck;
  // The identity keeper's clock, randomness and fingerprint; its clock defaults to system_time.
  identity::KeeperSeams identity;
};

class QuorvinAgent {
 public:
  // Keeps a reference to `config`, which must outlive the agent, and makes its proxy_url the
  // process's configured proxy (common/proxy.hpp). No network activity.
  explicit QuorvinAgent(QuorvinConfig& config, AgentSeams seams = {});
  ~QuorvinAgent();
  QuorvinAgent(const QuorvinAgent&) = delete;
  QuorvinAgent& operator=(const QuorvinAgent&) = delete;

  // Runs the start sequence and the main loop; returns when the agent has stopped, with its exit
  // status settled (see deferred_exit_code).
  void start();

  // Enrols with the platform (enrol) and stores the MQTT endpoint and certificates; on
  // success the agent counts as enrolled. An enrolment begun while the agent runs ends within a
  // second of a stop. True on success. Never throws; logs its own outcome. Main thread.
  bool register_();

  // Asks the main loop to stop (as a signal would) and wakes it. Before start() has returned this
  // is an operator's stop: the exit status is then 0 (see deferred_exit_code). Any thread.
  void request_stop();

  // The process's exit status for this run: SENTINEL_EXIT_CODE when the agent ended so that the
  // service manager starts it again (an update staged, a swap that could not start the new
  // program in this process, a rollback), 0 otherwise. An operator's stop (a signal, a console
  // event, the Windows service manager's STOP or SHUTDOWN, request_stop) that came before
  // start() returned wins over the sentinel: the agent ends with 0, which no supervisor answers
  // with a restart, and a staged update stays pending for the next start's swap. Any thread.
  int deferred_exit_code() const { return operator_stop.load() ? 0 : _deferred_exit_code.load(); }
  bool is_running() const { return running.load(); }
  bool is_registered() const { return registered; }
  QuorvinMQTTClient& mqtt_client() { return *mqtt; }
  LLMAssist& llm_assist() { return llm; }
  // The lock a staging holds, and the transfer's sign of progress (update_should_stop), for
  // tests that stand in for a periodic check on a thread of their own.
  std::mutex& staging_for_testing() { return staging; }
  bool update_should_stop_for_testing() const { return update_should_stop(); }

  // A value within ±10 % of `seconds` (unchanged when 0 or less).
  static double _jittered_interval(double seconds);

  // Stores the endpoint, port and certificate material of an enrolment answer
  // (store_mqtt_material). Throws on a malformed answer or a file-system failure, leaving the
  // record and files as they were.
  void _persist_mqtt_material(const Json& mqtt);

  // One periodic update check: fetches the channel's manifest and stages what it decides, then
  // stops the agent with the sentinel code. Logs its failures (and reports those of a staging
  // as UPDATE_FAILED); a stop of the agent ends it within a second, quietly. Any one thread at a
  // time; the main loop runs it on a worker thread. Never throws.
  void _run_update_check();

 private:
  // The command dispatcher, called by the MQTT session for each inbound command (on its
  // command thread, or its network thread for a PING that finds nothing ahead). Failures it
  // does not turn into a result escape to the session, which logs them.
  void _handle_command(const Json& message);
  // The main loop's duties: publish a heartbeat (enrolling first while not enrolled), the
  // utilisation metrics, and a discovery sweep's findings. Main thread; none lets a failure
  // escape.
  void _send_heartbeat();
  void _send_telemetry();
  void _run_discovery();
  // Duties of a newly accepted connection: the start-up events still unreported, the end of an
  // update's trial, and a heartbeat. Main thread.
  void on_connection();
  void _publish_command_result(const Json& command_id, const std::string& command,
                               const std::string& status, const std::string& message,
                               const Json& detail = Json::object());
  // With a session that is not clean: true, after logging it, when the command is not to run,
  // because its id was handled before (dropped) or because its `ts` is more than an hour old
  // (refused with a FAILED result "Command expired"); a new id is recorded first, durably. False
  // when it is to run, and always with a clean session. Any thread that handles commands.
  bool refuse_redelivered(const std::string& type, const Json& command_id, const Json& message);
  // What the MQTT session is built from, as the record holds it now; the session kind as the
  // agent was built. Caller holds the configuration lock.
  MqttSettings mqtt_settings_now() const;
  void _handle_reboot(const Json& payload);
  void _handle_update_command(const Json& payload, const Json& command_id);
  void _handle_config_update_command(const Json& payload, const Json& command_id);
  // Updaters whose events go to the session; an UPDATE_FAILED among them sets
  // `*failure_reported` (when given), so that a failure is reported once. Any thread.
  std::unique_ptr<Updater> _build_updater(std::shared_ptr<bool> failure_reported = {});
  std::unique_ptr<Updater> _build_updater_for_push(const std::string& manifest_url,
                                                   std::shared_ptr<bool> failure_reported = {});
  std::function<void(const std::string&, const Json&)> updater_events(
      std::shared_ptr<bool> failure_reported);
  // Publishes an event of the update machinery through the current session, also while the
  // main thread replaces the session. Any thread.
  void publish_update_event(const std::string& event_type, const Json& payload);
  // True once update transfers must end: the agent is stopping (its run flag cleared after
  // start), or the main loop called the running check off (which ends a pushed UPDATE's
  // transfer as well). Any thread.
  bool update_should_stop() const;
  // Takes `staging` for a pushed UPDATE on the command thread. While a periodic check holds it
  // and its transfer shows progress, the wait counts as the command being at work for the
  // watchdog; a holder that shows none leaves the command to the watchdog's bound. Blocks until
  // the lock is free.
  std::unique_lock<std::mutex> wait_for_staging();
  // Starts the periodic check on its worker thread. Main thread; none may be running.
  void start_update_check();
  // Waits for the worker's check to end, first calling it off when `cancel` (it then ends
  // within a second); nothing when none runs. Main thread.
  void finish_update_check(bool cancel);
  // Runs the pre-flight of the update just staged. On failure publishes UPDATE_FAILED stage
  // "preflight", removes the staged file, remembers the version as refused and gives the
  // reason; nothing when it passed. When the agent stops during it (or right after), removes
  // the staged file and throws StopRequested: nothing is refused or reported. Any thread; blocks
  // up to the pre-flight's time limit.
  std::optional<std::string> preflight_failure(const PendingUpdate& pending);
  // Records the staged update in the configuration. When that cannot be saved, the record in
  // memory stays as it was, the staged file is removed and the error is rethrown. Any thread;
  // takes the configuration's lock.
  void store_pending_update(const PendingUpdate& pending);
  void stop_for_update();
  // Publishes the start-up update events still unreported, never through the outbox; once
  // published while connected, they are done (and a rollback's report is recorded as made), except
  // UPDATE_APPLIED, which on_connection settles once the broker acknowledged it. Returns
  // UPDATE_APPLIED's ticket (0 when not sent) when it was due, nothing otherwise.
  std::optional<std::uint64_t> publish_startup_event();
  // Waits, at start, up to seams.first_connection_wait for the session's first connection and
  // runs its duties; without one, publishes the start-up events all the same (the session drops
  // them, the outbox does not keep them; the first connection publishes them again). True when
  // connected.
  bool await_first_connection();
  // Hands the process over to the executable now in place. True when the agent must stop
  // (with 85) for that; false when it runs on because the hand-over failed.
  bool hand_over_process();
  // Rolls back the version on trial that did not connect in time; true when the agent stops.
  bool roll_back_overdue_trial();
  // Starts a new MQTT session when enrolment stored settings or certificates other than the
  // session's; `connect` says whether the new one connects at once. A connected old session
  // stays connected until the new one's first attempt is accepted or fails (at most 15 s); the
  // commands it received and had not handled are handled on the new one, first. Main thread.
  void renew_session_if_changed(bool connect);
  // Waits for the new session's first attempt to be accepted (true) or to fail, at most 15 s,
  // no longer than the agent runs. Main thread.
  bool await_hand_over();
  // Hands offline_buffer_telemetry and offline_buffer_max_kib (within 0 to
  // OFFLINE_BUFFER_MAX_KIB) to the sessions' outbox, dropping the oldest reports beyond a
  // smaller bound; nothing without an outbox. Any thread; takes the configuration's lock.
  void apply_offline_buffer();
  std::string session_fingerprint() const;
  // The identity duties of one loop pass: a broker's refusal of the certificate noted, a due
  // renewal or enrolment again run, and the session started anew on a replaced pair. Gives the
  // seams.now() at which the next one falls due (infinity when none is scheduled). Main thread.
  double identity_duty(std::int64_t heartbeat_interval);
  // Publishes DEVICE_IDENTITY_RESET while one is owed. Main thread.
  void publish_identity_reset();
  // Takes a stop signal received since the last look: logs it, clears the run flag and marks
  // the stop as an operator's. Any thread.
  void log_pending_signal();
  // The start sequence and main loop that start() runs. Main thread.
  void run_agent();
  // At the end of start(): takes a signal that came while the agent was ending, and says when an
  // operator's stop overrides the sentinel code. Main thread.
  void settle_exit_code();
  // Ends the main loop's sleep early, so that its next pass looks at the schedule and the
  // settings afresh. Any thread; never blocks.
  void wake_loop();

  QuorvinConfig& config;
  std::atomic<bool> running{false};
  bool registered = false;
  AgentSeams seams;
  // Watches the main loop and the command thread from start() to its end. Mutable: a sign of
  // progress is recorded from const members too (update_should_stop).
  mutable Watchdog watchdog_;
  std::unique_ptr<QuorvinMQTTClient> mqtt;
  std::unique_ptr<identity::IdentityKeeper> identity_keeper;
  // A copied identity that could not be made a new device: no enrolment, no connection.
  bool identity_held = false;
  LLMAssist llm;
  std::optional<std::string> _pending_update_failure;
  std::string pending_update_failure_stage = "swap";  // its UPDATE_FAILED stage
  std::optional<std::string> _pending_update_applied;
  std::optional<std::string> pending_health_failure;
  // Why no update may be staged or swapped (the data folder or an updates folder is writable by
  // others); set in start() before any other thread runs, read-only afterwards.
  std::optional<std::string> updates_refused;
  std::string pending_health_failure_stage = "health";  // its UPDATE_FAILED stage
  std::string hand_over_failure;                        // why the last hand-over failed
  std::optional<double> trial_deadline;  // seams.now() by which a version on trial must connect
  std::uint64_t seen_connections = 0;    // the session's accepted connections handled so far
  // mqtt_persistent_session as the agent was built: every session it makes is of that kind.
  bool persistent_session = false;
  // With a session that is not clean, the ids of the commands handled lately; null otherwise.
  std::unique_ptr<HandledCommands> handled_commands;
  std::string session_settings;  // what the session was built from (fingerprint)
  std::atomic<int> _deferred_exit_code{0};
  // An operator's stop came before start() returned; after that (exit_settled) a stop request
  // no longer changes the exit status.
  std::atomic<bool> operator_stop{false};
  std::atomic<bool> exit_settled{false};
  // Only one update is staged at a time: the periodic check and a pushed UPDATE share the
  // stage folder's file names.
  std::mutex staging;
  // Counts the transfers' progress checks on any thread (update_should_stop), so that a pushed
  // UPDATE waiting for a periodic check's staging can tell a live one from a stuck one.
  mutable std::atomic<std::uint64_t> transfer_progress{0};
  // The periodic check's worker (main thread only) and its end, which it signals itself.
  std::thread update_worker;
  std::atomic<bool> update_check_done{false};
  std::atomic<bool> update_check_cancelled{false};
  std::atomic<bool> start_called{false};  // start() was called: a cleared run flag is then a stop
  // Held while the session object is replaced, and by threads other than the main one while
  // they publish through it.
  std::mutex session_swap;
};

// The body of `quorvin run`: returns the process's exit status.
int cmd_run();

}  // namespace quorvin
