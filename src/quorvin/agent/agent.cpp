// The agent's start sequence, main loop, periodic duties and command dispatch.
#include "quorvin/agent/agent.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include "quorvin/agent/enrolment.hpp"
#include "quorvin/agent/handled_commands.hpp"
#include "quorvin/common/errors.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/common/proxy.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/host/discovery.hpp"
#include "quorvin/host/system_info.hpp"
#include "quorvin/mqtt/outbox.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/os/memory.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/os/service_host.hpp"
#include "quorvin/os/stop_signal.hpp"
#include "quorvin/update/preflight.hpp"
#include "quorvin/update/trial.hpp"
#include "quorvin/update/updater.hpp"

namespace quorvin {

namespace {

Logger log() { return get_logger("quorvin.agent"); }

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A whole number of seconds from the environment variable `name`, for the end-to-end tests;
// nothing when it is unset or empty, and nothing with a warning when it is not a number. Main
// thread, before other threads start.
std::optional<std::chrono::seconds> seconds_for_tests(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  try {
    return std::chrono::seconds(std::stoll(value));
  } catch (const std::exception&) {
    log()->warn("Ignoring {}={}: not a number", name, value);
    return std::nullopt;
  }
}

}  // namespace

QuorvinAgent::QuorvinAgent(QuorvinConfig& config_, AgentSeams seams_)
    : config(config_),
      seams(std::move(seams_)),
      watchdog_(seams.watchdog, seams.on_stuck, {}, service_watchdog_interval()),
      llm(llm_config_from_quorvin_config(config_)) {
  // Enrolment, the update's transfers and the MQTT session all take this proxy; no patch
  // changes it while the agent runs.
  set_configured_proxy_url(config.proxy_url);
  if (!seams.now) seams.now = steady_seconds;
  if (!seams.sleep) seams.sleep = stop_signal::sleep;
  if (!seams.collect_system_info) seams.collect_system_info = [] { return collect_system_info(); };
  if (!seams.collect_metrics) seams.collect_metrics = [] { return collect_metrics(); };
  if (!seams.discover_devices) {
    // A sweep begun while the agent runs ends as soon as a stop is requested.
    seams.discover_devices = [this] {
      const bool stoppable = running.load();
      return discover_devices(std::nullopt, DEFAULT_DISCOVERY_WORKERS,
                              [this, stoppable] { return stoppable && !running.load(); });
    };
  }
  if (!seams.system_time) {
    seams.system_time = [] {
      using namespace std::chrono;
      return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    };
  }
  if (!seams.preflight) {
    seams.preflight = [this](const std::filesystem::path& program, const std::string& version) {
      preflight_staged(program, version, std::chrono::seconds(10),
                       [this] { return update_should_stop(); });
    };
  }
  if (!seams.hand_over) {
    // The path as it is now: once a swap renamed a new file over it, the system names the
    // running file as deleted.
    std::string install;
    try {
      install = get_executable_path();
    } catch (const std::exception&) {
    }
    // A stop that comes right before the exec keeps the old image: the caller sees the cleared
    // run flag and exits 0.
    seams.hand_over = [this, install] {
      replace_process(install.empty() ? get_executable_path() : install,
                      [this] { return !running.load(); });
    };
  }

  // Every session of this agent wakes the main loop when the broker accepts a connection, so
  // the connection's duties come at once.
  seams.mqtt.on_accepted = [owner = std::move(seams.mqtt.on_accepted)] {
    if (owner) owner();
    stop_signal::wake();
  };

  if (!seams.identity.now) seams.identity.now = seams.system_time;
  identity_keeper = std::make_unique<identity::IdentityKeeper>(config, seams.identity);

  apply_offline_buffer();
  std::lock_guard hold(config.lock);
  persistent_session = config.mqtt_persistent_session;
  if (persistent_session) {
    handled_commands = std::make_unique<HandledCommands>();
  }
  mqtt = std::make_unique<QuorvinMQTTClient>(
      mqtt_settings_now(), [this](const Json& command) { _handle_command(command); }, seams.mqtt);
  session_settings = session_fingerprint();
}

QuorvinAgent::~QuorvinAgent() {
  // start() joins the worker; this is for a start that ended by an exception.
  finish_update_check(true);
  stop_signal::unwatch(&running);
}

void QuorvinAgent::request_stop() {
  if (!exit_settled.load()) operator_stop.store(true);
  running.store(false);
  wake_loop();
}

void QuorvinAgent::wake_loop() { stop_signal::wake(); }

void QuorvinAgent::log_pending_signal() {
  const int signum = stop_signal::take();
  if (signum != 0) {
    log()->info("Signal {} received — shutting down", signum);
    if (!exit_settled.load()) operator_stop.store(true);
    running.store(false);
  }
}

void QuorvinAgent::start() {
  watchdog_.start();
  run_agent();
  // Whatever ended the run (a stop, a staged update, a hand-over that failed), the service
  // manager now sees the agent on its way out.
  notify_service_manager("STOPPING=1");
  watchdog_.stop();
  settle_exit_code();
}

void QuorvinAgent::settle_exit_code() {
  // A signal that came after the loop's last look (while the check's worker or the session
  // ended) is an operator's stop all the same: its supervisor must not restart the agent.
  log_pending_signal();
  exit_settled.store(true);
  if (operator_stop.load() && _deferred_exit_code.load() == SENTINEL_EXIT_CODE) {
    log()->info("Stop requested — exiting with 0, not {}; the next start swaps in a staged update",
                SENTINEL_EXIT_CODE);
  }
}

void QuorvinAgent::run_agent() {
  running.store(true);
  start_called.store(true);
  stop_signal::watch(&running);

  std::string device_id;
  {
    std::lock_guard hold(config.lock);
    device_id = config.device_id;
  }
  log()->info("Quorvin Agent v{} starting (device: {})", AGENT_VERSION, device_id);

  // Before anything in the updates folder is read: only the agent may be able to write there.
  const DataFolderCheck folders = check_data_folders(true);
  for (const auto& mended : folders.repaired) {
    log()->warn("Made writable by the agent only: {}", mended);
  }
  for (const auto& fault : folders.unsafe) log()->error("Data folder not safe: {}", fault);
  if (!folders.updates_usable()) {
    updates_refused = "the data folder or an updates folder is writable by others";
    log()->error("Updates are skipped until the folders are fixed (see `quorvin doctor`)");
  }
  const auto update_start = [this] {
    if (updates_refused) return UpdateStart{};
    return begin_update_start(config, AGENT_VERSION,
                              seams.trial_bound.value_or(TRIAL_DEFAULT_BOUND), seams.system_time());
  };
  UpdateStart update = update_start();
  if (update.hand_over) {
    if (hand_over_process()) {
      stop_signal::unwatch(&running);
      return;
    }
    // The version just swapped in cannot be started: the backup goes back and runs, and
    // whichever version runs reports it (the trial record says what).
    const FailedStartRecovery recovery = recover_failed_start(AGENT_VERSION, hand_over_failure);
    if (recovery == FailedStartRecovery::kRestored && hand_over_process()) {
      stop_signal::unwatch(&running);
      return;
    }
    if (recovery != FailedStartRecovery::kNone) update = update_start();
  }
  if (update.swap_failure) {
    log()->error("Pending update failed to apply: {}", *update.swap_failure);
    _pending_update_failure = update.swap_failure;
    pending_update_failure_stage = update.swap_failure_stage;
  }
  _pending_update_applied = update.applied;
  pending_health_failure = update.health_failure;
  pending_health_failure_stage = update.rollback_stage;
  if (update.trial_left) trial_deadline = seams.now() + *update.trial_left;

  // A stop requested during the start skips the steps still ahead that talk to the network:
  // the loop then makes no pass and the agent stops at once.
  log_pending_signal();
  // A copied data folder becomes a new device before anything is sent with its identity.
  identity_held = identity_keeper->check_at_start() == identity::StartVerdict::hold;
  if (running.load() && !identity_held && !register_()) {
    log()->warn("Registration failed — will retry on next heartbeat");
  }
  renew_session_if_changed(false);

  bool connected = false;
  if (running.load() && !identity_held) {
    mqtt->connect();
    // The first connection's duties (the start-up events, the heartbeat) come before the sweep
    // when the session is up soon enough; otherwise the loop takes them when it comes.
    connected = await_first_connection();
  }
  if (running.load()) {
    watchdog_.loop_task("the start's sweep");
    _run_discovery();
  }
  log_pending_signal();
  // The start sequence is done: a service manager that waits for it may count the agent as up.
  if (running.load()) notify_service_manager("READY=1");

  // Never done: due at the first pass. (The clock counts from the machine's start, so a zero
  // here would hold the first report back until the machine had been up a whole interval.)
  constexpr double NEVER = -std::numeric_limits<double>::infinity();
  double last_heartbeat = connected ? seams.now() : NEVER;
  double last_telemetry = NEVER;
  double last_discovery = seams.now();
  double next_update_check = last_discovery + UPDATE_FIRST_CHECK_DELAY;

  while (running.load()) {
    const double now = seams.now();
    if (const auto accepted = mqtt->accepted_connections(); accepted != seen_connections) {
      // A new connection: its duties, and the heartbeat's schedule runs from here.
      seen_connections = accepted;
      watchdog_.loop_task("the new connection's duties");
      on_connection();
      last_heartbeat = now;
    } else if (trial_deadline && now >= *trial_deadline && roll_back_overdue_trial()) {
      break;
    }
    std::int64_t heartbeat_interval, telemetry_interval, discovery_interval, check_minutes;
    {
      std::lock_guard hold(config.lock);
      heartbeat_interval = config.heartbeat_interval;
      telemetry_interval = config.telemetry_interval;
      discovery_interval = config.discovery_interval;
      check_minutes = config.update_check_interval_minutes;
    }
    if (now - last_heartbeat >= static_cast<double>(heartbeat_interval)) {
      watchdog_.loop_task("the heartbeat");
      _send_heartbeat();
      last_heartbeat = now;
    }
    if (now - last_telemetry >= static_cast<double>(telemetry_interval)) {
      watchdog_.loop_task("the telemetry");
      _send_telemetry();
      last_telemetry = now;
    }
    if (now - last_discovery >= static_cast<double>(discovery_interval)) {
      watchdog_.loop_task("the discovery sweep");
      _run_discovery();
      last_discovery = now;
    }
    // The check runs on its worker while the duties above go on; the next one is due an
    // interval after it ended (it may end early when a rollback calls it off).
    if (update_worker.joinable() && update_check_done.load()) finish_update_check(false);
    if (!running.load()) break;  // a check staged an update, or a stop came
    if (now >= next_update_check) {
      next_update_check = std::numeric_limits<double>::infinity();  // set once it has ended
      if (seams.update_check_on_loop_thread) {
        _run_update_check();
        if (!running.load()) break;
      } else {
        start_update_check();
      }
    }
    if (!update_worker.joinable() && std::isinf(next_update_check)) {
      next_update_check =
          seams.now() +
          std::max(60.0, _jittered_interval(static_cast<double>(check_minutes) * 60.0));
    }
    log_pending_signal();
    if (!running.load()) break;
    // Sleep until the next duty falls due. Whatever can bring one forward wakes the sleep
    // early: a stop, a newly accepted connection, a configuration patch; the next pass then
    // reads the intervals afresh. An interval below one second counts as one, the loop's
    // shortest pass.
    const auto due_after = [](double last, std::int64_t interval) {
      return last + static_cast<double>(std::max<std::int64_t>(1, interval));
    };
    const double identity_due = identity_duty(heartbeat_interval);
    if (!running.load()) break;
    double next_due =
        std::min({due_after(last_heartbeat, heartbeat_interval),
                  due_after(last_telemetry, telemetry_interval),
                  due_after(last_discovery, discovery_interval), next_update_check, identity_due});
    if (trial_deadline) next_due = std::min(next_due, *trial_deadline);
    const double planned = std::clamp(next_due - seams.now(), 0.0, 86400.0);
    watchdog_.loop_pass(std::chrono::milliseconds(static_cast<std::int64_t>(planned * 1000)));
    if (mqtt->accepted_connections() == seen_connections) {
      // What this pass's duties allocated and freed need not stay resident while it sleeps.
      release_free_memory();
      seams.sleep(planned);
    }
    log_pending_signal();
  }

  log_pending_signal();
  // A check still running sees the cleared run flag and ends within a second; one that staged
  // an update has already stored the exit code.
  finish_update_check(true);
  mqtt->disconnect();
  log()->info("Quorvin Agent stopped");
  stop_signal::unwatch(&running);
}

bool QuorvinAgent::register_() {
  // One made while the agent runs ends within a second of a stop; one made before start() (the
  // run flag down from the beginning) is not stoppable this way.
  const bool stoppable = running.load();
  const bool enrolled = enrol(config, seams.collect_system_info,
                              [this, stoppable] { return stoppable && !running.load(); });
  if (enrolled) {
    registered = true;
    identity_keeper->enrolled();
  }
  return enrolled;
}

void QuorvinAgent::_persist_mqtt_material(const Json& mqtt_material) {
  store_mqtt_material(config, mqtt_material);
}

double QuorvinAgent::_jittered_interval(double seconds) {
  if (seconds <= 0) return seconds;
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(-0.1, 0.1);
  return seconds * (1.0 + jitter(generator));
}

void QuorvinAgent::_send_heartbeat() {
  if (!registered && !identity_held && register_()) renew_session_if_changed(true);
  Json payload = Json::object();
  payload["quorvin_version"] = AGENT_VERSION;
  payload["status"] = "ONLINE";
  const Json inventory = seams.collect_system_info();
  for (const auto& [key, value] : inventory.items()) payload[key] = value;
  mqtt->publish("HEARTBEAT", payload);
  log()->debug("Heartbeat sent");
}

void QuorvinAgent::_send_telemetry() {
  Json metrics;
  try {
    metrics = seams.collect_metrics();
  } catch (const std::exception& error) {
    log()->debug("Metrics collection failed: {}", error.what());
    return;
  }
  if (!metrics.is_object() || metrics.empty()) return;
  mqtt->publish("TELEMETRY", metrics);
  log()->debug("Telemetry sent: {}", to_wire_json(metrics));
}

void QuorvinAgent::_run_discovery() {
  const bool stoppable = running.load();
  log()->info("Running network discovery...");
  try {
    const Json devices = seams.discover_devices();
    // A sweep cut short by a stop has incomplete findings: they are not published.
    if (stoppable && !running.load()) return;
    if (!devices.empty()) {
      mqtt->publish("DISCOVERY", Json::object({{"devices", devices}}));
      log()->info("Discovered {} devices", devices.size());
    }
  } catch (const std::exception& error) {
    log()->error("Discovery failed: {}", error.what());
  }
}

int cmd_run() {
  // A long-running process with few, mostly idle threads: one allocation arena is enough.
  share_one_allocation_arena();
  QuorvinConfig config = QuorvinConfig::load();
  if (config.device_id.empty()) {
    config.ensure_device_id();
    config.save();
  }
  setup_logging(config.log_level);
  AgentSeams seams;
  // The running agent starts a new session as soon as enrolment stores an endpoint.
  seams.mqtt.session_follows_enrolment = true;
  // What the agent did while the broker was unreachable waits here, across sessions and
  // processes.
  try {
    seams.mqtt.outbox = std::make_shared<mqtt::Outbox>(data_dir() / "outbox");
  } catch (const std::exception& error) {
    log()->error("Cannot read the outbox: {} — events are dropped while the broker is unreachable",
                 error.what());
  }
  // Shorter bounds for the end-to-end tests: the update's trial (the rollback) and one
  // command's time in hand (the watchdog). Not meant for production.
  if (const auto bound = seconds_for_tests("QUORVIN_UPDATE_TRIAL_SECONDS")) {
    seams.trial_bound = *bound;
  }
  if (const auto bound = seconds_for_tests("QUORVIN_WATCHDOG_COMMAND_SECONDS")) {
    seams.watchdog.command = *bound;
  }
  QuorvinAgent agent(config, std::move(seams));
  agent.start();
  return agent.deferred_exit_code();
}

}  // namespace quorvin
