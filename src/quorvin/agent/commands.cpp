// The commands from the platform: the dispatcher, the result it owes for each, and the PING,
// REBOOT, UPDATE and CONFIG_UPDATE handlers.
#include <chrono>
#include <memory>
#include <thread>

#include "quorvin/agent/agent.hpp"
#include "quorvin/agent/handled_commands.hpp"
#include "quorvin/common/errors.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/common/text.hpp"
#include "quorvin/common/utc_time.hpp"
#include "quorvin/config/config_patch.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/update/signature.hpp"
#include "quorvin/update/trial.hpp"
#include "quorvin/update/updater.hpp"

namespace quorvin {

namespace {

Logger commands_log() { return get_logger("quorvin.agent"); }

// The oldest a command may be, by its time stamp, with a session that is not clean: a broker
// keeps what was sent while the device was away, and an hour-old REBOOT or UPDATE is not the
// platform's wish any more.
constexpr std::chrono::seconds COMMAND_MAX_AGE{3600};

}  // namespace

void QuorvinAgent::_handle_command(const Json& message) {
  std::string type;
  if (const auto it = message.find("type"); it != message.end()) {
    if (!it->is_string()) throw ValueError("command 'type' is not a text");
    type = ascii_upper(it->get<std::string>());
  }
  Json payload = message.contains("payload") ? message["payload"] : Json(nullptr);
  if (is_empty_value(payload)) payload = Json::object();

  Json command_id = nullptr;
  if (!is_empty_member(message, "command_id")) {
    command_id = message["command_id"];
  } else {
    if (!payload.is_object()) throw ValueError("command 'payload' is not an object");
    if (const auto it = payload.find("command_id"); it != payload.end()) command_id = *it;
  }
  if (refuse_redelivered(type, command_id, message)) return;
  commands_log()->info("Handling command: {} (command_id={})", type, text_of(command_id));

  // The watchdog times the command from here to its end, however it ends.
  watchdog_.command_started(type.empty() ? "a command without a type" : type);
  struct Finished {
    Watchdog& watchdog;
    ~Finished() { watchdog.command_finished(); }
  } finished{watchdog_};

  if (type == "REBOOT") {
    _handle_reboot(payload);
  } else if (type == "PING") {
    const auto it = message.find("request_id");
    mqtt->publish("PONG", Json::object({{"request_id", it != message.end() ? *it : Json()}}));
  } else if (type == "UPDATE") {
    _handle_update_command(payload, command_id);
  } else if (type == "CONFIG_UPDATE") {
    _handle_config_update_command(payload, command_id);
  } else {
    commands_log()->warn("Unknown command type: {}", type);
    _publish_command_result(command_id, type, "FAILED", "Unknown command type: " + type);
  }
}

bool QuorvinAgent::refuse_redelivered(const std::string& type, const Json& command_id,
                                      const Json& message) {
  if (!handled_commands) return false;
  const bool has_id = !is_empty_value(command_id);
  if (has_id) {
    if (handled_commands->contains(command_id)) {
      commands_log()->info("Dropped command {} (command_id={}): already handled", type,
                           text_of(command_id));
      return true;
    }
    // Recorded before it runs: a command that ends the process (a reboot, an update) is not
    // run again when the broker hands it out once more after the restart.
    try {
      handled_commands->add(command_id);
    } catch (const std::exception& error) {
      commands_log()->error("Cannot record command {} (command_id={}) as handled: {}", type,
                            text_of(command_id), error.what());
    }
  }
  const auto ts = message.find("ts");
  if (ts == message.end()) return false;
  const auto sent = ts->is_string() ? parse_utc_timestamp(ts->get<std::string>()) : std::nullopt;
  if (!sent) {
    commands_log()->warn(
        "Command {} (command_id={}) has a time stamp that does not read ({}); it runs", type,
        text_of(command_id), text_of(*ts));
    return false;
  }
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(seams.system_time()));
  if (now - *sent <= COMMAND_MAX_AGE) return false;
  commands_log()->warn("Refused command {} (command_id={}): sent at {}, more than an hour ago",
                       type, text_of(command_id), text_of(*ts));
  _publish_command_result(command_id, type, "FAILED", "Command expired");
  return true;
}

void QuorvinAgent::_publish_command_result(const Json& command_id, const std::string& command,
                                           const std::string& status, const std::string& message,
                                           const Json& detail) {
  if (is_empty_value(command_id)) return;
  Json payload = Json::object();
  payload["command_id"] = command_id;
  payload["command"] = command;
  payload["status"] = status;
  payload["message"] = message;
  if (detail.is_object() && !detail.empty()) payload["detail"] = detail;
  mqtt->publish_event("COMMAND_RESULT", payload);
}

void QuorvinAgent::_handle_reboot(const Json&) {
  commands_log()->warn("Reboot command received — rebooting in 5 seconds");
  if (platform_id() == "win32") {
    start_process({"shutdown", "/r", "/t", "5"});
  } else {
    start_process({"shutdown", "-r", "+0"});
  }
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
  // staged is then seen below (the wait counts as work while that staging makes progress).
  std::unique_lock hold_staging = wait_for_staging();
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
      publish_update_event(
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
      fail(update_failure_stage(error), error.what(), std::string("Apply failed: ") + error.what());
      return;
    }
    // The pre-flight reports its own UPDATE_FAILED.
    if (const auto why = preflight_failure(pending)) {
      result("FAILED", "Pre-flight failed: " + *why);
      return;
    }
    try {
      store_pending_update(pending);
    } catch (const std::exception& error) {
      fail("stage", error.what(),
           std::string("Apply failed: the pending update could not be saved: ") + error.what());
      return;
    }
    result("SUCCESS", "Staged " + version + "; restarting for swap",
           Json::object({{"staged_at", pending.staged_at}}));
  } catch (const StopRequested&) {
    // The agent is stopping: no result is owed, and nothing was recorded.
    commands_log()->info("UPDATE to {} stopped: the agent is shutting down", version);
    return;
  } catch (const std::exception& error) {
    // Anything not foreseen above (a manifest of an unexpected shape, say) still ends the
    // command with its result.
    fail(update_failure_stage(error), error.what(), std::string("Apply failed: ") + error.what());
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop_for_update();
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
  bool llm_changed = false, outbox_changed = false;
  {
    std::lock_guard hold(config.lock);
    for (const auto& [attribute, value] : resolution.applied.items()) {
      set_field(config, *find_config_field(attribute), value);
      llm_changed = llm_changed || attribute.rfind("llm_", 0) == 0;
      outbox_changed = outbox_changed || attribute.rfind("offline_buffer_", 0) == 0;
    }
    config.save();
  }
  if (llm_changed) llm.reload_config(llm_config_from_quorvin_config(config));
  if (outbox_changed) apply_offline_buffer();
  // A new interval may bring a duty forward: the main loop looks at its schedule again.
  wake_loop();
  const size_t count = resolution.applied.size();
  result(count > 0 ? "SUCCESS" : "FAILED",
         count > 0 ? "Applied " + std::to_string(count) + " key(s)" : "No applicable keys in patch",
         Json::object({{"effective", resolution.effective}, {"rejected_paths", rejected}}));
}
}  // namespace quorvin
