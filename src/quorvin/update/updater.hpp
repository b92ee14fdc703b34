#pragma once
// The updater: fetches one channel's manifest (checking its signature when a key is pinned),
// decides, downloads and verifies the artefact, and stages it for the swap at the next start.
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/json_util.hpp"
#include "quorvin/update/decision.hpp"
#include "quorvin/update/download.hpp"
#include "quorvin/update/swap.hpp"

namespace quorvin {

// An event publisher: event type and payload (the same alias as the MQTT session's).
using EventPublisher = std::function<void(const std::string& event_type, const Json& payload)>;

// The current UTC time as 2025-01-02T03:04:05Z.
std::string _default_now_iso();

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

 private:
  // Publish one event; a failing publisher gives a warning and nothing else.
  void _emit(const std::string& event_type, const Json& payload) const noexcept;
  void _emit_failed(const std::string& target_version, const std::string& stage,
                    const std::string& reason) const noexcept;

  // The signature, expiry and serial checks of a manifest body fetched from `url`; gives the
  // parsed manifest. Throws ManifestVerificationError.
  Json verify_manifest(const std::string& url, const std::string& body) const;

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
