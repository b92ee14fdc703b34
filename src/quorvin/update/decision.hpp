#pragma once
// Release manifests and the update decision: the artefact key of this host, a manifest's
// artefact entry and its figures, and what to do about a manifest. Nothing here touches the
// network.
#include <cstdint>
#include <optional>
#include <string>

#include "quorvin/common/json_util.hpp"
#include "quorvin/update/versions.hpp"

namespace quorvin {

// ---- Platform keys and manifests -------------------------------------------------------------

enum class Platform { WINDOWS, MACOS_BIN, MACOS_PKG, LINUX };

// "windows", "macos_bin", "macos_pkg", "linux": the keys of a manifest's artifacts.
std::string platform_value(Platform platform);

// The artefact key of this host. Throws RuntimeError "Unsupported platform: <id>".
std::string current_platform_key(bool prefer_pkg_on_macos = false);

// The manifest's artefact entry for the key, unchanged. Throws KeyError when there is none and
// ValueError when it lacks url, sha256 or size_bytes (or is not an object).
Json select_artifact(const Json& manifest, const std::string& platform_key);

// The byte count a `size_bytes` member (of a manifest's artefact or a pending update record)
// holds: a JSON integer that is not negative. Nothing for any other value (a negative or
// fractional number, a text, null, ...). Never throws.
std::optional<std::uint64_t> size_bytes_of(const Json& value);

// The artefact file name of a URL: the text after its last "/", unchanged. Throws
// UpdaterError when it is empty, "." or "..", or holds a NUL or (on Windows) "\" or ":".
std::string artifact_file_name(const std::string& url);

// ---- The decision ----------------------------------------------------------------------------

enum class UpdateAction { NOOP, UPDATE, FORCED, DOWNGRADE };

// "NOOP", "UPDATE", "FORCED", "DOWNGRADE".
std::string action_value(UpdateAction action);

// What to do about one manifest; fixed once made.
class UpdateDecision {
 public:
  UpdateDecision(UpdateAction action, std::string running, std::string target, Json artifact,
                 std::string reason = {})
      : action_(action),
        running_(std::move(running)),
        target_(std::move(target)),
        artifact_(std::move(artifact)),
        reason_(std::move(reason)) {}

  UpdateAction action() const { return action_; }
  const std::string& running() const { return running_; }
  const std::string& target() const { return target_; }
  const Json& artifact() const { return artifact_; }
  const std::string& reason() const { return reason_; }

 private:
  const UpdateAction action_;
  const std::string running_;
  const std::string target_;
  const Json artifact_;
  const std::string reason_;
};

// Turns a manifest and the running state into a decision. Throws ValueError ("Manifest
// missing 'latest'", version and artefact errors) or KeyError (no artefact for the key).
UpdateDecision decide_update(const Json& manifest, const std::string& running_version,
                             bool auto_update_enabled, const std::string& platform_key);

}  // namespace quorvin
