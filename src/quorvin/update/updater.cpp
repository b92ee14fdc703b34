// The updater: its fields and events, the manifest fetch with its signature checks, the
// decision, and the download, verification and staging of an artefact.
#include "quorvin/update/updater.hpp"

#include <chrono>

#include "quorvin/common/http.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/common/sha256.hpp"
#include "quorvin/common/text.hpp"
#include "quorvin/common/utc_time.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/new_file.hpp"
#include "quorvin/update/manifest_url.hpp"
#include "quorvin/update/signature.hpp"

namespace quorvin {

namespace {

Logger updater_logger() { return get_logger("quorvin.updater"); }

constexpr std::chrono::seconds MANIFEST_TIMEOUT{15};
// A manifest and its signature are read whole: no host may make them larger than this.
constexpr std::size_t MANIFEST_MAX_BYTES = 1024 * 1024;
constexpr std::size_t SIGNATURE_MAX_BYTES = 4096;

bool starts_with_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  return ascii_lower(url.substr(0, scheme.size())) == scheme;
}

// The text member `name` of an artefact entry. Throws UpdaterError when it is absent or not a
// text.
const std::string& artifact_text(const Json& artifact, const char* name) {
  const auto it = artifact.find(name);
  if (it == artifact.end() || !it->is_string()) {
    throw UpdaterError(std::string("Artifact field ") + name + " is not a text");
  }
  return it->get_ref<const std::string&>();
}

// The artefact's size in bytes: a non-negative whole number.
std::uint64_t size_member(const Json& artifact) {
  const auto it = artifact.find("size_bytes");
  const std::optional<std::uint64_t> size =
      it == artifact.end() ? std::nullopt : size_bytes_of(*it);
  if (!size) throw UpdaterError("Artifact field size_bytes is not a whole number of bytes");
  return *size;
}

}  // namespace

std::string update_failure_stage(const std::exception& error) {
  if (dynamic_cast<const HttpBodyTooLargeError*>(&error)) return "verify";  // over its size
  if (dynamic_cast<const HttpError*>(&error) || dynamic_cast<const HttpStatusError*>(&error)) {
    return "download";
  }
  if (dynamic_cast<const UpdaterError*>(&error)) return "verify";  // a refused artefact entry
  return "stage";  // the file system, or the pending record that could not be saved
}

std::string _default_now_iso() {
  return utc_text(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

Updater::Updater(std::string running_version, std::string manifest_base_url, std::string channel,
                 bool auto_update_enabled, std::filesystem::path stage_dir,
                 EventPublisher event_publisher, std::string platform_key, Clock now_iso)
    : running_version_(std::move(running_version)),
      manifest_base_url_(std::move(manifest_base_url)),
      channel_(ascii_lower(channel)),
      auto_update_enabled_(auto_update_enabled),
      stage_dir_(std::move(stage_dir)),
      event_publisher_(std::move(event_publisher)),
      platform_key_(platform_key.empty() ? current_platform_key() : std::move(platform_key)),
      now_iso_(now_iso ? std::move(now_iso) : Clock(&_default_now_iso)) {
  while (!manifest_base_url_.empty() && manifest_base_url_.back() == '/') {
    manifest_base_url_.pop_back();
  }
}

std::string Updater::manifest_url() const {
  return quorvin::manifest_url(manifest_base_url_, channel_);
}

void Updater::_emit(const std::string& event_type, const Json& payload) const noexcept {
  if (!event_publisher_) return;
  try {
    event_publisher_(event_type, payload);
  } catch (const std::exception& error) {
    try {
      updater_logger()->warn("Failed to publish {} event: {}", event_type, error.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      updater_logger()->warn("Failed to publish {} event: {}", event_type, "unknown error");
    } catch (...) {
    }
  }
}

void Updater::_emit_failed(const std::string& target_version, const std::string& stage,
                           const std::string& reason) const noexcept {
  try {
    Json payload = Json::object();
    payload["target_version"] = target_version;
    payload["stage"] = stage;
    payload["reason"] = reason;
    _emit("UPDATE_FAILED", payload);
  } catch (...) {
  }
}

void Updater::require_signed_manifests(std::shared_ptr<const ManifestTrust> trust) {
  trust_ = std::move(trust);
}

void Updater::stop_when(std::function<bool()> should_stop) {
  should_stop_ = std::move(should_stop);
}

Json Updater::fetch_manifest() const {
  const std::string url = manifest_url();
  HttpOptions options;
  options.headers = {{"User-Agent", UPDATE_USER_AGENT}, {"Accept", "application/json"}};
  options.wait_timeout = MANIFEST_TIMEOUT;
  options.https_only = true;
  options.follow_redirects = true;
  options.should_stop = should_stop_;
  options.max_body_bytes = MANIFEST_MAX_BYTES;
  std::string body;
  try {
    HttpResponse response = http_get(url, options);
    if (response.status < 200 || response.status >= 300) {
      throw HttpStatusError(response.status);
    }
    body = std::move(response.body);
    if (!trust_) return parse_json(body);
  } catch (const HttpError& error) {
    throw UpdaterError("Failed to fetch manifest " + url + ": " + error.what());
  } catch (const HttpStatusError& error) {
    throw UpdaterError("Failed to fetch manifest " + url + ": " + error.what());
  } catch (const ValueError& error) {
    throw UpdaterError("Failed to fetch manifest " + url + ": " + error.what());
  }
  return verify_manifest(url, body);
}

Json Updater::verify_manifest(const std::string& url, const std::string& body) const {
  // Without a signature nothing about the manifest can be trusted: every failure to get one
  // refuses the manifest.
  const std::string signature_url = url + SIGNATURE_SUFFIX;
  HttpOptions options;
  options.headers = {{"User-Agent", UPDATE_USER_AGENT}};
  options.wait_timeout = MANIFEST_TIMEOUT;
  options.https_only = true;
  options.follow_redirects = true;
  options.should_stop = should_stop_;
  options.max_body_bytes = SIGNATURE_MAX_BYTES;
  std::string signature;
  try {
    const HttpResponse response = http_get(signature_url, options);
    if (response.status < 200 || response.status >= 300) throw HttpStatusError(response.status);
    signature = response.body;
  } catch (const HttpError& error) {
    throw ManifestVerificationError("Refusing manifest " + url + ": no signature from " +
                                    signature_url + ": " + error.what());
  } catch (const HttpStatusError& error) {
    throw ManifestVerificationError("Refusing manifest " + url + ": no signature from " +
                                    signature_url + ": " + error.what());
  }
  std::chrono::sys_seconds now;
  try {
    now = parse_utc_time(now_iso_());
  } catch (const ValueError& error) {
    throw ManifestVerificationError("Refusing manifest " + url + ": the clock gives " +
                                    error.what());
  }
  return accept_signed_manifest(url, channel_, body, signature, *trust_, now);
}

UpdateDecision Updater::check() const {
  const Json manifest = fetch_manifest();
  return decide_update(manifest, running_version_, auto_update_enabled_, platform_key_);
}

PendingUpdate Updater::apply(const UpdateDecision& decision) const {
  if (decision.action() == UpdateAction::NOOP) {
    throw UpdaterError("apply() called for NOOP decision (" + decision.reason() + ")");
  }
  if (!decision.artifact().is_object()) throw UpdaterError("Artifact entry is not an object");
  const std::string url = artifact_text(decision.artifact(), "url");
  const std::string expected = ascii_lower(artifact_text(decision.artifact(), "sha256"));
  const std::uint64_t size = size_member(decision.artifact());
  // The digest is only worth something if the artefact cannot be swapped on the way.
  if (!starts_with_https(url))
    throw UpdaterError("Refusing artifact URL that is not https: " + url);
  const std::string name = artifact_file_name(url);

  const std::filesystem::path download = stage_dir_ / "downloads" / (name + ".download");
  const std::filesystem::path pending_dir = stage_dir_ / "pending";
  const std::filesystem::path staged_file = pending_dir / name;

  std::string last_error;
  bool verified = false;
  for (int attempt = 1; attempt <= 2 && !verified; ++attempt) {
    const std::string attempt_text = std::to_string(attempt);
    try {
      download_to(url, download, std::chrono::seconds(300), should_stop_, size);
    } catch (const FileSystemError&) {
      // A local write failure (a full disk): the partial file would only hold on to the space.
      std::error_code ignored;
      std::filesystem::remove(download, ignored);
      throw;
    } catch (const ArtifactSizeError& error) {
      last_error = "size mismatch (attempt " + attempt_text + "): " + error.what();
      remove_if_present(download);
      continue;
    } catch (const HttpTransferError&) {
      throw;  // the answer began and broke off: not a failure to reach the server
    } catch (const HttpError& error) {
      last_error = "download attempt " + attempt_text + " failed: " + error.what();
      continue;
    } catch (const HttpStatusError& error) {
      last_error = "download attempt " + attempt_text + " failed: " + error.what();
      continue;
    }
    // The file's own bytes decide, read back once it is on the disk and closed: a file changed
    // by anyone else after the bytes arrived shows here.
    const std::string actual = sha256_of(download);
    if (actual == expected) {
      verified = true;
      break;
    }
    last_error =
        "sha256 mismatch (attempt " + attempt_text + "): expected " + expected + ", got " + actual;
    remove_if_present(download);
  }
  if (!verified) {
    _emit_failed(decision.target(), "verify", last_error);
    throw UpdaterError(last_error);
  }

  make_dirs(pending_dir);
  remove_if_present(staged_file);
  rename_durably(download, staged_file);
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(staged_file, error);
  if (error) full = staged_file;
  PendingUpdate pending{decision.target(), full.lexically_normal().string(), now_iso_(), expected,
                        size};

  // Only now is there something staged to announce.
  Json staged = Json::object();
  staged["target_version"] = decision.target();
  staged["action"] = action_value(decision.action());
  staged["reason"] = decision.reason();
  _emit("UPDATE_STAGED", staged);
  return pending;
}

}  // namespace quorvin
