// The periodic update check, and the steps of a staging it shares with the UPDATE command:
// building an updater, the pre-flight, storing the pending update and stopping for the swap.
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "quorvin/agent/agent.hpp"
#include "quorvin/common/errors.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/update/manifest_url.hpp"
#include "quorvin/update/preflight.hpp"
#include "quorvin/update/signature.hpp"
#include "quorvin/update/trial.hpp"
#include "quorvin/update/updater.hpp"

namespace quorvin {

namespace {

Logger update_check_log() { return get_logger("quorvin.agent"); }

// With an update signing key in the data folder (or compiled in), manifests must be signed.
// Read for every updater, so a key installed while the agent runs counts from the next check.
std::unique_ptr<Updater> signed_if_keyed(std::unique_ptr<Updater> updater,
                                         const std::filesystem::path& data_dir) {
  if (auto trust = load_manifest_trust(data_dir)) {
    updater->require_signed_manifests(std::make_shared<const ManifestTrust>(std::move(*trust)));
  }
  return updater;
}

}  // namespace

EventPublisher QuorvinAgent::updater_events(std::shared_ptr<bool> failure_reported) {
  return [this, failure_reported](const std::string& event_type, const Json& payload) {
    if (failure_reported && event_type == "UPDATE_FAILED") *failure_reported = true;
    publish_update_event(event_type, payload);
  };
}

std::unique_ptr<Updater> QuorvinAgent::_build_updater(std::shared_ptr<bool> failure_reported) {
  if (updates_refused) throw UpdaterError("Updates are skipped: " + *updates_refused);
  std::lock_guard hold(config.lock);
  auto updater = signed_if_keyed(
      std::make_unique<Updater>(AGENT_VERSION, config.update_manifest_base_url,
                                config.update_channel, config.auto_update_enabled,
                                data_dir() / "updates", updater_events(failure_reported)),
      data_dir());
  updater->stop_when([this] { return update_should_stop(); });
  return updater;
}

std::unique_ptr<Updater> QuorvinAgent::_build_updater_for_push(
    const std::string& manifest_url, std::shared_ptr<bool> failure_reported) {
  if (updates_refused) throw UpdaterError("Updates are skipped: " + *updates_refused);
  const ManifestLocation location = parse_manifest_url(manifest_url);
  auto updater = signed_if_keyed(
      std::make_unique<Updater>(AGENT_VERSION, location.base_url, location.channel, true,
                                data_dir() / "updates", updater_events(failure_reported)),
      data_dir());
  updater->stop_when([this] { return update_should_stop(); });
  return updater;
}

void QuorvinAgent::publish_update_event(const std::string& event_type, const Json& payload) {
  std::lock_guard hold(session_swap);
  mqtt->publish_event(event_type, payload);
}

bool QuorvinAgent::update_should_stop() const {
  // Asked every 100 ms by a transfer: on the command thread, a sign that the UPDATE is at work.
  watchdog_.command_alive();
  transfer_progress.fetch_add(1, std::memory_order_relaxed);
  return update_check_cancelled.load() || (start_called.load() && !running.load());
}

std::unique_lock<std::mutex> QuorvinAgent::wait_for_staging() {
  std::unique_lock hold(staging, std::try_to_lock);
  std::uint64_t seen = transfer_progress.load(std::memory_order_relaxed);
  while (!hold.owns_lock()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t now = transfer_progress.load(std::memory_order_relaxed);
    if (now != seen) watchdog_.command_alive();
    seen = now;
    hold.try_lock();
  }
  return hold;
}

void QuorvinAgent::start_update_check() {
  update_check_done.store(false);
  update_worker = std::thread([this] {
    try {
      _run_update_check();
    } catch (const std::exception& error) {
      update_check_log()->error("Update check failed: {}", error.what());
    } catch (...) {
      update_check_log()->error("Update check failed: unknown error");
    }
    update_check_done.store(true);
    wake_loop();
  });
}

void QuorvinAgent::finish_update_check(bool cancel) {
  if (!update_worker.joinable()) return;
  if (cancel) update_check_cancelled.store(true);
  update_worker.join();
  update_check_cancelled.store(false);
  update_check_done.store(false);
}

void QuorvinAgent::store_pending_update(const PendingUpdate& pending) {
  std::lock_guard hold(config.lock);
  Json previous = config.pending_update;
  config.pending_update = pending.to_map();
  try {
    config.save();
  } catch (...) {
    // Not saved: the record in memory must not claim a staging the next start will not see,
    // and the staged file, never to be swapped in, would only hold on to the space.
    config.pending_update = std::move(previous);
    std::error_code ignored;
    std::filesystem::remove(
        std::u8string(pending.artifact_path.begin(), pending.artifact_path.end()), ignored);
    throw;
  }
}

std::optional<std::string> QuorvinAgent::preflight_failure(const PendingUpdate& pending) {
  const std::filesystem::path staged(
      std::u8string(pending.artifact_path.begin(), pending.artifact_path.end()));
  try {
    seams.preflight(staged, pending.version);
    // Stopping now would still exit for the swap and so restart the agent: the stop wins and
    // the staging goes, as after a stop during the transfer.
    if (update_should_stop()) throw StopRequested();
    return std::nullopt;
  } catch (const StopRequested&) {
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
    throw;
  } catch (const std::exception& error) {
    const std::string why = error.what();
    update_check_log()->error("Update {} failed its pre-flight: {}", pending.version, why);
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
    remember_rejected_version(pending.version, "failed its pre-flight: " + why);
    publish_update_event("UPDATE_FAILED", Json::object({{"target_version", pending.version},
                                                        {"stage", "preflight"},
                                                        {"reason", why}}));
    return why;
  }
}

void QuorvinAgent::stop_for_update() {
  _deferred_exit_code.store(SENTINEL_EXIT_CODE);
  running.store(false);
  wake_loop();
}

void QuorvinAgent::_run_update_check() {
  std::unique_lock hold_staging(staging);
  // A pushed UPDATE staged while this check waited for it: the agent is stopping for that
  // swap, and a new staging would only replace what the platform asked for.
  if (_deferred_exit_code.load() == SENTINEL_EXIT_CODE) return;
  // The backup must stay a proven version: nothing is staged over one still on trial.
  if (is_on_trial(AGENT_VERSION)) {
    update_check_log()->info(
        "Not checking for updates: {} is on trial until its first broker connection",
        AGENT_VERSION);
    return;
  }
  const auto failure_reported = std::make_shared<bool>(false);
  std::unique_ptr<Updater> updater;
  std::unique_ptr<UpdateDecision> decision;
  try {
    updater = _build_updater(failure_reported);
    decision = std::make_unique<UpdateDecision>(updater->check());
  } catch (const StopRequested&) {
    update_check_log()->info("Update check stopped: the agent is shutting down");
    return;
  } catch (const UpdaterError& error) {
    update_check_log()->warn("Update check failed: {}", error.what());
    return;
  } catch (const KeyError& error) {
    update_check_log()->warn("Update check failed: {}", quoted_form(error.what()));
    return;
  } catch (const ValueError& error) {
    update_check_log()->warn("Update check failed: {}", error.what());
    return;
  } catch (const std::exception& error) {
    update_check_log()->warn("Update check failed: {}", error.what());
    return;
  }

  if (decision->action() == UpdateAction::NOOP) {
    if (decision->reason() == "auto_update_enabled is false") {
      publish_update_event("UPDATE_AVAILABLE",
                           Json::object({{"target_version", decision->target()},
                                         {"running_version", decision->running()}}));
    }
    return;
  }
  if (is_rejected_version(decision->target())) {
    update_check_log()->info(
        "Not staging {}: it was rolled back; waiting for another version or an UPDATE",
        decision->target());
    return;
  }
  update_check_log()->info("Update decision: {} ({} → {}): {}", action_value(decision->action()),
                           decision->running(), decision->target(), decision->reason());
  // A failure from here on is the staging's: reported once (the updater reports some itself),
  // and the agent runs on; the next check follows on schedule.
  const auto report = [&](const std::exception& error) {
    update_check_log()->error("Update apply failed: {}", error.what());
    if (*failure_reported) return;
    publish_update_event("UPDATE_FAILED", Json::object({{"target_version", decision->target()},
                                                        {"stage", update_failure_stage(error)},
                                                        {"reason", error.what()}}));
  };
  PendingUpdate pending;
  try {
    pending = updater->apply(*decision);
  } catch (const StopRequested&) {
    update_check_log()->info("Update to {} stopped: the agent is shutting down",
                             decision->target());
    return;
  } catch (const std::exception& error) {
    report(error);
    return;
  }
  try {
    if (preflight_failure(pending)) return;
  } catch (const StopRequested&) {
    update_check_log()->info("Update to {} stopped: the agent is shutting down",
                             decision->target());
    return;
  }
  try {
    store_pending_update(pending);
  } catch (const std::exception& error) {
    report(error);
    return;
  }
  update_check_log()->info("Exiting with code {} for pending-update swap", SENTINEL_EXIT_CODE);
  stop_for_update();
}

}  // namespace quorvin
