// Updates and configuration changes asked for by the platform, and the periodic update check.
#include <chrono>
#include <thread>

#include "quorvin/agent/agent.hpp"
#include "quorvin/common/errors.hpp"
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

}  // namespace

std::unique_ptr<Updater> QuorvinAgent::_build_updater() {
  std::lock_guard hold(config.lock);
  return signed_if_keyed(std::make_unique<Updater>(
                             AGENT_VERSION, config.update_manifest_base_url, config.update_channel,
                             config.auto_update_enabled, data_dir() / "updates",
                             [this](const std::string& event_type, const Json& payload) {
                               mqtt->publish_event(event_type, payload);
                             }),
                         data_dir());
}

std::unique_ptr<Updater> QuorvinAgent::_build_updater_for_push(const std::string& manifest_url) {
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
  return signed_if_keyed(
      std::make_unique<Updater>(AGENT_VERSION, base, channel, true, data_dir() / "updates",
                                [this](const std::string& event_type, const Json& payload) {
                                  mqtt->publish_event(event_type, payload);
                                }),
      data_dir());
}

void QuorvinAgent::_store_pending_update(const Json& pending) {
  std::lock_guard hold(config.lock);
  Json previous = config.pending_update;
  config.pending_update = pending;
  try {
    config.save();
  } catch (...) {
    // Not saved: the record in memory must not claim a staging the next start will not see.
    config.pending_update = std::move(previous);
    throw;
  }
}

std::optional<std::string> QuorvinAgent::_preflight_failure(const PendingUpdate& pending) {
  const std::filesystem::path staged(
      std::u8string(pending.artifact_path.begin(), pending.artifact_path.end()));
  try {
    seams.preflight(staged, pending.version);
    return std::nullopt;
  } catch (const std::exception& error) {
    const std::string why = error.what();
    log()->error("Update {} failed its pre-flight: {}", pending.version, why);
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
    remember_rejected_version(pending.version, "failed its pre-flight: " + why);
    mqtt->publish_event("UPDATE_FAILED", Json::object({{"target_version", pending.version},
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
  std::unique_ptr<Updater> updater;
  std::unique_ptr<UpdateDecision> decision;
  try {
    updater = _build_updater();
    decision = std::make_unique<UpdateDecision>(updater->check());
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
      mqtt->publish_event("UPDATE_AVAILABLE",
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
  PendingUpdate pending;
  try {
    pending = updater->apply(*decision);
  } catch (const std::exception& error) {
    // Download and verification failures, and a transfer or file-system failure: the agent
    // runs on and the next check follows on schedule.
    log()->error("Update apply failed: {}", error.what());
    return;
  }
  if (_preflight_failure(pending)) return;
  try {
    _store_pending_update(pending.to_map());
  } catch (const std::exception& error) {
    log()->error("Update apply failed: {}", error.what());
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

  std::unique_ptr<Updater> updater;
  Json manifest;
  try {
    const std::string manifest_url =
        is_empty_member(payload, "manifest_url") ? std::string() : text_of(payload["manifest_url"]);
    updater = manifest_url.empty() ? _build_updater() : _build_updater_for_push(manifest_url);
    manifest = updater->fetch_manifest();
  } catch (const ManifestVerificationError& error) {
    // A refused manifest is reported like a refused artefact: the platform sees who tampered.
    mqtt->publish_event(
        "UPDATE_FAILED",
        Json::object({{"target_version", version}, {"stage", "verify"}, {"reason", error.what()}}));
    result("FAILED", std::string("Failed to fetch manifest: ") + error.what());
    return;
  } catch (const UpdaterError& error) {
    result("FAILED", std::string("Failed to fetch manifest: ") + error.what());
    return;
  }
  Json artifact;
  try {
    artifact = select_artifact(manifest, updater->platform_key());
  } catch (const KeyError& error) {
    result("FAILED", "Artifact missing: " + quoted_form(error.what()));
    return;
  } catch (const ValueError& error) {
    result("FAILED", std::string("Artifact missing: ") + error.what());
    return;
  }
  const Json latest = manifest.contains("latest") ? manifest["latest"] : Json();
  if (latest != payload["version"]) {
    const std::string shown =
        latest.is_string() ? quoted_form(latest.get<std::string>()) : to_wire_json(latest);
    result("FAILED", "Requested " + version + " but manifest latest is " + shown);
    return;
  }
  const UpdateDecision decision(UpdateAction::UPDATE, AGENT_VERSION, version, artifact,
                                "pushed by platform operator");
  PendingUpdate pending;
  try {
    pending = updater->apply(decision);
  } catch (const UpdaterError& error) {
    result("FAILED", std::string("Apply failed: ") + error.what());
    return;
  }
  if (const auto why = _preflight_failure(pending)) {
    result("FAILED", "Pre-flight failed: " + *why);
    return;
  }
  _store_pending_update(pending.to_map());
  result("SUCCESS", "Staged " + version + "; restarting for swap",
         Json::object({{"staged_at", pending.staged_at}}));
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
