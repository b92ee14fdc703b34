// Updates and configuration changes asked for by the platform, and the periodic update check.
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "quorvin/agent/agent.hpp"
#include "quorvin/common/errors.hpp"
#include "quorvin/common/http.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/config/config_patch.hpp"
#include "quorvin/update/preflight.hpp"
#include "quorvin/update/signature.hpp"
#include "quorvin/update/trial.hpp"
#include "quorvin/update/updater.hpp"

namespace quorvin {

namespace {

Logger log() { return get_logger("quorvin.agent"); }

const std::string kManifestSuffix = "/manifest.json";

// With an update signing key in the data folder (or compiled in), manifests must be signed.
// Read for every updater, so a key installed while the agent runs counts from the next check.
std::unique_ptr<Updater> signed_if_keyed(std::unique_ptr<Updater> updater,
                                         const std::filesystem::path& data_dir) {
  if (auto trust = load_manifest_trust(data_dir)) {
    updater->require_signed_manifests(std::make_shared<const ManifestTrust>(std::move(*trust)));
  }
  return updater;
}

// The stage an UPDATE_FAILED names for a failure of the updater or of storing its record.
std::string failed_stage(const std::exception& error) {
  if (dynamic_cast<const HttpBodyTooLargeError*>(&error)) return "verify";  // over its size
  if (dynamic_cast<const HttpError*>(&error) || dynamic_cast<const HttpStatusError*>(&error)) {
    return "download";
  }
  if (dynamic_cast<const UpdaterError*>(&error)) return "verify";  // a refused artefact entry
  return "stage";  // the file system, or the pending record that could not be saved
}

}  // namespace

EventPublisher QuorvinAgent::_updater_events(std::shared_ptr<bool> failure_reported) {
  return [this, failure_reported](const std::string& event_type, const Json& payload) {
    if (failure_reported && event_type == "UPDATE_FAILED") *failure_reported = true;
    _publish_update_event(event_type, payload);
  };
}

std::unique_ptr<Updater> QuorvinAgent::_build_updater(std::shared_ptr<bool> failure_reported) {
  if (_updates_refused) throw UpdaterError("Updates are skipped: " + *_updates_refused);
  std::lock_guard hold(config.lock);
  auto updater = signed_if_keyed(
      std::make_unique<Updater>(AGENT_VERSION, config.update_manifest_base_url,
                                config.update_channel, config.auto_update_enabled,
                                data_dir() / "updates", _updater_events(failure_reported)),
      data_dir());
  updater->stop_when([this] { return _update_should_stop(); });
  return updater;
}

std::unique_ptr<Updater> QuorvinAgent::_build_updater_for_push(
    const std::string& manifest_url, std::shared_ptr<bool> failure_reported) {
  if (_updates_refused) throw UpdaterError("Updates are skipped: " + *_updates_refused);
  if (manifest_url.size() < kManifestSuffix.size() ||
      manifest_url.compare(manifest_url.size() - kManifestSuffix.size(), kManifestSuffix.size(),
                           kManifestSuffix) != 0) {
    throw UpdaterError("manifest_url must end with /manifest.json: " + manifest_url);
  }
  const std::string rest = manifest_url.substr(0, manifest_url.size() - kManifestSuffix.size());
  const auto slash = rest.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size()) {
    throw UpdaterError("Unrecognised manifest_url shape: " + manifest_url);
  }
  const std::string base = rest.substr(0, slash);
  const std::string channel = rest.substr(slash + 1);
  auto updater = signed_if_keyed(
      std::make_unique<Updater>(AGENT_VERSION, base, channel, true, data_dir() / "updates",
                                _updater_events(failure_reported)),
      data_dir());
  updater->stop_when([this] { return _update_should_stop(); });
  return updater;
}

void QuorvinAgent::_publish_update_event(const std::string& event_type, const Json& payload) {
  std::lock_guard hold(_session_swap);
  mqtt->publish_event(event_type, payload);
}

bool QuorvinAgent::_update_should_stop() const {
  return _update_check_cancelled.load() || (_started.load() && !running.load());
}

void QuorvinAgent::_start_update_check() {
  _update_check_done.store(false);
  _update_worker = std::thread([this] {
    try {
      _run_update_check();
    } catch (const std::exception& error) {
      log()->error("Update check failed: {}", error.what());
    } catch (...) {
      log()->error("Update check failed: unknown error");
    }
    _update_check_done.store(true);
    _wake_loop();
  });
}

void QuorvinAgent::_finish_update_check(bool cancel) {
  if (!_update_worker.joinable()) return;
  if (cancel) _update_check_cancelled.store(true);
  _update_worker.join();
  _update_check_cancelled.store(false);
  _update_check_done.store(false);
}

void QuorvinAgent::_store_pending_update(const PendingUpdate& pending) {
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

std::optional<std::string> QuorvinAgent::_preflight_failure(const PendingUpdate& pending) {
  const std::filesystem::path staged(
      std::u8string(pending.artifact_path.begin(), pending.artifact_path.end()));
  try {
    seams.preflight(staged, pending.version);
    // Stopping now would still exit for the swap and so restart the agent: the stop wins and
    // the staging goes, as after a stop during the transfer.
    if (_update_should_stop()) throw StopRequested();
    return std::nullopt;
  } catch (const StopRequested&) {
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
    throw;
  } catch (const std::exception& error) {
    const std::string why = error.what();
    log()->error("Update {} failed its pre-flight: {}", pending.version, why);
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
    remember_rejected_version(pending.version, "failed its pre-flight: " + why);
    _publish_update_event("UPDATE_FAILED", Json::object({{"target_version", pending.version},
                                                         {"stage", "preflight"},
                                                         {"reason", why}}));
    return why;
  }
}

void QuorvinAgent::_stop_for_update() {
  _deferred_exit_code.store(SENTINEL_EXIT_CODE);
  running.store(false);
  _wake_loop();
}

void QuorvinAgent::_run_update_check() {
  std::unique_lock hold_staging(staging);
  // A pushed UPDATE staged while this check waited for it: the agent is stopping for that
  // swap, and a new staging would only replace what the platform asked for.
  if (_deferred_exit_code.load() == SENTINEL_EXIT_CODE) return;
  // The backup must stay a proven version: nothing is staged over one still on trial.
  if (is_on_trial(AGENT_VERSION)) {
    log()->info("Not checking for updates: {} is on trial until its first broker connection",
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
    log()->info("Update check stopped: the agent is shutting down");
    return;
  } catch (const UpdaterError& error) {
    log()->warn("Update check failed: {}", error.what());
    return;
  } catch (const KeyError& error) {
    log()->warn("Update check failed: {}", quoted_form(error.what()));
    return;
  } catch (const ValueError& error) {
    log()->warn("Update check failed: {}", error.what());
    return;
  } catch (const std::exception& error) {
    log()->warn("Update check failed: {}", error.what());
    return;
  }

  if (decision->action() == UpdateAction::NOOP) {
    if (decision->reason() == "auto_update_enabled is false") {
      _publish_update_event("UPDATE_AVAILABLE",
                            Json::object({{"target_version", decision->target()},
                                          {"running_version", decision->running()}}));
    }
    return;
  }
  if (is_rejected_version(decision->target())) {
    log()->info("Not staging {}: it was rolled back; waiting for another version or an UPDATE",
                decision->target());
    return;
  }
  log()->info("Update decision: {} ({} → {}): {}", action_value(decision->action()),
              decision->running(), decision->target(), decision->reason());
  // A failure from here on is the staging's: reported once (the updater reports some itself),
  // and the agent runs on; the next check follows on schedule.
  const auto report = [&](const std::exception& error) {
    log()->error("Update apply failed: {}", error.what());
    if (*failure_reported) return;
    _publish_update_event("UPDATE_FAILED", Json::object({{"target_version", decision->target()},
                                                         {"stage", failed_stage(error)},
                                                         {"reason", error.what()}}));
  };
  PendingUpdate pending;
  try {
    pending = updater->apply(*decision);
  } catch (const StopRequested&) {
    log()->info("Update to {} stopped: the agent is shutting down", decision->target());
    return;
  } catch (const std::exception& error) {
    report(error);
    return;
  }
  try {
    if (_preflight_failure(pending)) return;
  } catch (const StopRequested&) {
    log()->info("Update to {} stopped: the agent is shutting down", decision->target());
    return;
  }
  try {
    _store_pending_update(pending);
  } catch (const std::exception& error) {
    report(error);
    return;
  }
  log()->info("Exiting with code {} for pending-update swap", SENTINEL_EXIT_CODE);
  _stop_for_update();
}

void QuorvinAgent::_handle_update_command(const Json& payload, const Json& command_id) {
  if (!payload.is_object()) throw ValueError("UPDATE payload is not an object");
  auto result = [&](const std::string& status, const std::string& message,
                    const Json& detail = Json::object()) {
    _publish_command_result(command_id, "UPDATE", status, message, detail);
  };
  if (is_empty_member(payload, "version")) {
    result("FAILED", "UPDATE command missing 'version'");
    return;
  }
  const std::string version = text_of(payload["version"]);
  if (is_on_trial(AGENT_VERSION)) {
    result("FAILED", "Running version " + std::string(AGENT_VERSION) +
                         " is on trial until its first broker connection; update refused");
    return;
  }
  // One staging at a time: a periodic check that is staging finishes first, and what it
  // staged is then seen below.
  std::unique_lock hold_staging(staging);
  {
    std::lock_guard hold(config.lock);
    if (!is_empty_value(config.pending_update) &&
        !is_empty_member(config.pending_update, "version")) {
      const Json& pending = config.pending_update["version"];
      if (pending != payload["version"]) {
        result("FAILED", "update_in_progress: " + text_of(pending) + " already staged");
        return;
      }
    }
  }
  result("IN_PROGRESS", "Applying update to " + version);

  // Every failure from here on ends in UPDATE_FAILED (once: the updater reports some itself)
  // and then the FAILED result.
  const auto failure_reported = std::make_shared<bool>(false);
  const auto fail = [&](const std::string& stage, const std::string& reason,
                        const std::string& message) {
    if (!*failure_reported) {
      _publish_update_event(
          "UPDATE_FAILED",
          Json::object({{"target_version", version}, {"stage", stage}, {"reason", reason}}));
    }
    result("FAILED", message);
  };
  try {
    std::unique_ptr<Updater> updater;
    Json manifest;
    try {
      const std::string manifest_url = is_empty_member(payload, "manifest_url")
                                           ? std::string()
                                           : text_of(payload["manifest_url"]);
      updater = manifest_url.empty() ? _build_updater(failure_reported)
                                     : _build_updater_for_push(manifest_url, failure_reported);
      manifest = updater->fetch_manifest();
    } catch (const ManifestVerificationError& error) {
      // A refused manifest is reported like a refused artefact: the platform sees who tampered.
      fail("verify", error.what(), std::string("Failed to fetch manifest: ") + error.what());
      return;
    } catch (const UpdaterError& error) {
      fail("download", error.what(), std::string("Failed to fetch manifest: ") + error.what());
      return;
    }
    Json artifact;
    try {
      artifact = select_artifact(manifest, updater->platform_key());
    } catch (const KeyError& error) {
      fail("verify", quoted_form(error.what()), "Artifact missing: " + quoted_form(error.what()));
      return;
    } catch (const ValueError& error) {
      fail("verify", error.what(), std::string("Artifact missing: ") + error.what());
      return;
    }
    const Json latest = manifest.contains("latest") ? manifest["latest"] : Json();
    if (latest != payload["version"]) {
      const std::string shown =
          latest.is_string() ? quoted_form(latest.get<std::string>()) : to_wire_json(latest);
      const std::string message = "Requested " + version + " but manifest latest is " + shown;
      fail("verify", message, message);
      return;
    }
    const UpdateDecision decision(UpdateAction::UPDATE, AGENT_VERSION, version, artifact,
                                  "pushed by platform operator");
    PendingUpdate pending;
    try {
      pending = updater->apply(decision);
    } catch (const StopRequested&) {
      throw;
    } catch (const std::exception& error) {
      fail(failed_stage(error), error.what(), std::string("Apply failed: ") + error.what());
      return;
    }
    // The pre-flight reports its own UPDATE_FAILED.
    if (const auto why = _preflight_failure(pending)) {
      result("FAILED", "Pre-flight failed: " + *why);
      return;
    }
    try {
      _store_pending_update(pending);
    } catch (const std::exception& error) {
      fail("stage", error.what(),
           std::string("Apply failed: the pending update could not be saved: ") + error.what());
      return;
    }
    result("SUCCESS", "Staged " + version + "; restarting for swap",
           Json::object({{"staged_at", pending.staged_at}}));
  } catch (const StopRequested&) {
    // The agent is stopping: no result is owed, and nothing was recorded.
    log()->info("UPDATE to {} stopped: the agent is shutting down", version);
    return;
  } catch (const std::exception& error) {
    // Anything not foreseen above (a manifest of an unexpected shape, say) still ends the
    // command with its result.
    fail(failed_stage(error), error.what(), std::string("Apply failed: ") + error.what());
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  _stop_for_update();
}

void QuorvinAgent::_handle_config_update_command(const Json& payload, const Json& command_id) {
  auto result = [&](const std::string& status, const std::string& message,
                    const Json& detail = Json::object()) {
    _publish_command_result(command_id, "CONFIG_UPDATE", status, message, detail);
  };
  // The dispatcher turns an empty payload into an empty object; anything else that is not an
  // object cannot hold a patch, and ends in the session's error line like any other handler
  // failure.
  if (!payload.is_object()) throw ValueError("CONFIG_UPDATE payload is not an object");
  const Json patch = payload.contains("config") ? payload["config"] : Json();
  ConfigPatchResult resolution;
  try {
    resolution = resolve_patch(patch);
  } catch (const ProtectedKeyError& error) {
    result("FAILED", error.what());
    return;
  } catch (const ValueError& error) {
    result("FAILED", std::string("Invalid patch: ") + error.what());
    return;
  }
  const Json rejected = Json(resolution.rejected_paths);
  if (resolution.is_empty() && resolution.rejected_paths.empty()) {
    result("SUCCESS", "No-op (empty patch)",
           Json::object({{"effective", Json::object()}, {"rejected_paths", Json::array()}}));
    return;
  }
  bool llm_changed = false;
  {
    std::lock_guard hold(config.lock);
    for (const auto& [attribute, value] : resolution.applied.items()) {
      set_field(config, *find_config_field(attribute), value);
      llm_changed = llm_changed || attribute.rfind("llm_", 0) == 0;
    }
    config.save();
  }
  if (llm_changed) llm.reload_config(llm_config_from_quorvin_config(config));
  // A new interval may bring a duty forward: the main loop looks at its schedule again.
  _wake_loop();
  const size_t count = resolution.applied.size();
  result(count > 0 ? "SUCCESS" : "FAILED",
         count > 0 ? "Applied " + std::to_string(count) + " key(s)" : "No applicable keys in patch",
         Json::object({{"effective", resolution.effective}, {"rejected_paths", rejected}}));
}

}  // namespace quorvin
