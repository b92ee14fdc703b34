#pragma once
// Self-update: version ordering, release manifests and the update decision; fetching the
// manifest, downloading and verifying the artefact, and staging it for the swap at next start.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/json_util.hpp"
#include "quorvin/update/swap.hpp"

namespace quorvin {

// The exit status that tells the service manager an update is staged: start the agent again.
inline constexpr int SENTINEL_EXIT_CODE = 85;

// An event publisher: event type and payload (the same alias as the MQTT session's).
using EventPublisher = std::function<void(const std::string& event_type, const Json& payload)>;

// ---- Versions -------------------------------------------------------------------------------

// major, minor, patch, pre-release rank (canary 0, beta 1, rc 2, release 3), pre-release number.
using VersionKey = std::array<std::uint64_t, 5>;

// The sort key of a version text. Throws ValueError ("Unparseable version: ...", "Unknown
// pre-release type: ..."). A number too large for 64 bits makes the text unparseable.
VersionKey _parse_version(std::string_view version);

// -1, 0 or 1 as `a` orders before, equal to or after `b`. Parses `a` first.
int compare_versions(std::string_view a, std::string_view b);

// ---- Platforms and manifests -----------------------------------------------------------------

enum class Platform { WINDOWS, MACOS_BIN, MACOS_PKG, LINUX };

// "windows", "macos_bin", "macos_pkg", "linux": the keys of a manifest's artifacts.
std::string platform_value(Platform platform);

// The artefact key of this host. Throws RuntimeError "Unsupported platform: <id>".
std::string current_platform_key(bool prefer_pkg_on_macos = false);

// The manifest's artefact entry for the key, unchanged. Throws KeyError when there is none and
// ValueError when it lacks url, sha256 or size_bytes (or is not an object).
Json select_artifact(const Json& manifest, const std::string& platform_key);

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

// ---- Download, verification, staging ---------------------------------------------------------

// A final HTTP status outside 200 to 299.
class HttpStatusError : public RuntimeError {
 public:
  explicit HttpStatusError(long status)
      : RuntimeError("HTTP status " + std::to_string(status)), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// An artefact body longer or shorter than the manifest's `size_bytes`: refused as soon as it
// passes that size, or at its end when it falls short.
class ArtifactSizeError : public UpdaterError {
 public:
  explicit ArtifactSizeError(const std::string& message) : UpdaterError(message) {}
};

// The byte count a `size_bytes` member (of a manifest's artefact or a pending update record)
// holds: a JSON integer that is not negative. Nothing for any other value (a negative or
// fractional number, a text, null, ...). Never throws.
std::optional<std::uint64_t> size_bytes_of(const Json& value);

// SHA-256 of a file's bytes as 64 lower-case hex digits, read in pieces of `chunk_size`.
// Throws FileSystemError.
std::string sha256_of(const std::filesystem::path& path, std::size_t chunk_size = 65536);

// Stores the body at an https `url` in `dest` (its folder created as needed), streamed in
// pieces of at most 64 KiB; `timeout` bounds the connection and each wait for data. Once the
// body begins, a file left at `dest` is removed and `dest` created new (NewFile: never written
// through a name someone else placed there); at the end the file is flushed to the disk and
// closed. With `size_bytes`, a longer body is refused before its excess is written and a
// shorter one at its end (ArtifactSizeError; a partial `dest` remains), and the whole transfer
// is bounded to the time `size_bytes` takes at 8 KiB/s plus 5 minutes. Throws HttpError (no
// answer: connection, TLS, refused scheme or redirect), HttpTransferError (answer broke off or
// stalled, or overran its overall bound; a partial `dest` may remain), HttpStatusError (before
// `dest` is touched), FileSystemError, HttpCancelledError (when `should_stop` answers true;
// asked every 100 ms). The digest is left to the caller (sha256_of the file).
void download_to(const std::string& url, const std::filesystem::path& dest,
                 std::chrono::seconds timeout = std::chrono::seconds(300),
                 const std::function<bool()>& should_stop = {},
                 std::optional<std::uint64_t> size_bytes = std::nullopt);

// The current UTC time as 2025-01-02T03:04:05Z.
std::string _default_now_iso();

// The artefact file name of a URL: the text after its last "/", unchanged. Throws
// UpdaterError when it is empty, "." or "..", or holds a NUL or (on Windows) "\" or ":".
std::string artifact_file_name(const std::string& url);

// The stage an UPDATE_FAILED names for a failure of an updater or of storing what it staged:
// "verify" (a body over its size, a refused artefact entry), "download" (no answer, an HTTP
// status), "stage" (anything else: the file system, a pending record that could not be saved).
// Never throws.
std::string update_failure_stage(const std::exception& error);

struct ManifestTrust;

// Fetches one channel's manifest, decides, and stages the artefact. Serves one check or one
// command; used by one thread at a time.
class Updater {
 public:
  using Clock = std::function<std::string()>;

  // Trailing "/" of the base URL removed, channel lower-cased; an empty platform key means
  // the host's (which throws RuntimeError on an unsupported host); no clock means UTC now.
  Updater(std::string running_version, std::string manifest_base_url, std::string channel,
          bool auto_update_enabled, std::filesystem::path stage_dir,
          EventPublisher event_publisher = {}, std::string platform_key = {}, Clock now_iso = {});

  const std::string& running_version() const { return running_version_; }
  const std::string& manifest_base_url() const { return manifest_base_url_; }
  const std::string& channel() const { return channel_; }
  bool auto_update_enabled() const { return auto_update_enabled_; }
  const std::filesystem::path& stage_dir() const { return stage_dir_; }
  const std::string& platform_key() const { return platform_key_; }

  // manifest_base_url + "/" + channel + "/manifest.json"
  std::string manifest_url() const;

  // From now on every manifest must carry a valid signature file, an `expires` in the future
  // (by the clock given at construction) and a serial not below the highest accepted
  // (signature.hpp). Without this call manifests are taken as served.
  void require_signed_manifests(std::shared_ptr<const ManifestTrust> trust);

  // From now on every request of this updater asks `should_stop` every 100 ms and
  // ends with HttpCancelledError (not an UpdaterError, and with no event) when it answers true.
  // Called by the thread that uses the updater; `should_stop` runs on that thread.
  void stop_when(std::function<bool()> should_stop);

  // The parsed manifest body (any JSON value). Throws UpdaterError "Failed to fetch manifest
  // <url>: <description>"; with signed manifests required, ManifestVerificationError (an
  // UpdaterError) for a manifest refused before anything is decided or downloaded.
  Json fetch_manifest() const;

  // fetch_manifest, then decide_update; the decision's errors pass through unchanged.
  UpdateDecision check() const;

  // Downloads, verifies (two attempts) and stages the decision's artefact: the body bounded by
  // the artefact's `size_bytes`, the file flushed to the disk, its digest read back from the
  // disk and compared, then renamed into pending/ durably; "UPDATE_STAGED" is published only
  // then. Throws UpdaterError for a NOOP decision, a refused URL or file name or an unusable
  // `size_bytes`, and when both attempts fail (after "UPDATE_FAILED" with stage "verify"); a
  // transfer that breaks off after the answer began (HttpTransferError) and file-system
  // failures (FileSystemError) pass through without an event, as does a stop
  // (HttpCancelledError, see stop_when).
  PendingUpdate apply(const UpdateDecision& decision) const;

  // Publish one event; a failing publisher gives a warning and nothing else.
  void _emit(const std::string& event_type, const Json& payload) const noexcept;
  void _emit_failed(const std::string& target_version, const std::string& stage,
                    const std::string& reason) const noexcept;

  // The signature, expiry and serial checks of a manifest body fetched from `url`; gives the
  // parsed manifest. Throws ManifestVerificationError.
  Json _verify_manifest(const std::string& url, const std::string& body) const;

 private:
  std::string running_version_;
  std::string manifest_base_url_;
  std::string channel_;
  bool auto_update_enabled_;
  std::filesystem::path stage_dir_;
  EventPublisher event_publisher_;
  std::string platform_key_;
  Clock now_iso_;
  std::shared_ptr<const ManifestTrust> trust_;
  std::function<bool()> should_stop_;
};

}  // namespace quorvin
