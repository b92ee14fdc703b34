// The network side of self-update: manifest, download, SHA-256 check and staging.
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "quorvin/common/http.hpp"
#include "quorvin/common/text.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/new_file.hpp"
#include "quorvin/update/signature.hpp"
#include "quorvin/update/updater.hpp"

// The updater's network side: the manifest fetch, the streamed download, the digest check and
// the staging of a verified artefact.

namespace quorvin {

namespace {

constexpr const char* USER_AGENT = "quorvin-updater/1";
constexpr std::chrono::seconds MANIFEST_TIMEOUT{15};
// A manifest and its signature are read whole: no host may make them larger than this.
constexpr std::size_t MANIFEST_MAX_BYTES = 1024 * 1024;
constexpr std::size_t SIGNATURE_MAX_BYTES = 4096;
// The overall bound of an artefact transfer: its size at this rate, plus a fixed allowance.
constexpr std::uint64_t SLOWEST_BYTES_PER_SECOND = 8 * 1024;
constexpr std::chrono::seconds TRANSFER_ALLOWANCE{300};

void remove_if_present(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw FileSystemError(errno_message(error.value(), path.string()), error.value());
  }
}

bool starts_with_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  return ascii_lower(url.substr(0, scheme.size())) == scheme;
}

const std::string& text_member(const Json& artifact, const char* name) {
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

// Writes a download as it arrives, created new only once the body begins, and never more than
// `limit` bytes: a body that would pass it is refused before the piece is written.
class DownloadFile {
 public:
  DownloadFile(std::filesystem::path path, std::optional<std::uint64_t> limit)
      : path_(std::move(path)), limit_(limit) {}

  void write(std::string_view piece) {
    if (limit_ && piece.size() > *limit_ - written_) {
      throw ArtifactSizeError("body longer than its size_bytes (" + std::to_string(*limit_) + ")");
    }
    open();
    file_->write(piece);
    written_ += piece.size();
  }

  // The body is complete: its size checked, then its bytes flushed to the disk.
  void finish() {
    open();
    if (limit_ && written_ != *limit_) {
      throw ArtifactSizeError("body of " + std::to_string(written_) +
                              " bytes, shorter than its size_bytes (" + std::to_string(*limit_) +
                              ")");
    }
    file_->flush_and_close();
  }

 private:
  void open() {
    if (file_) return;
    // A file left by an earlier attempt goes first; the new one must be this call's own.
    remove_if_present(path_);
    file_.emplace(path_);
  }

  std::filesystem::path path_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t written_ = 0;
  std::optional<NewFile> file_;
};

// A running SHA-256, fed piece by piece.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      throw RuntimeError("SHA-256 is not available");
    }
  }

  void update(std::string_view piece) {
    if (!piece.empty() && EVP_DigestUpdate(context_.get(), piece.data(), piece.size()) != 1) {
      throw RuntimeError("SHA-256 failed");
    }
  }

  // The digest as 64 lower-case hex digits; the running state is used up.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
      throw RuntimeError("SHA-256 failed");
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      text += digits[digest[i] >> 4];
      text += digits[digest[i] & 0x0f];
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

}  // namespace

std::string update_failure_stage(const std::exception& error) {
  if (dynamic_cast<const HttpBodyTooLargeError*>(&error)) return "verify";  // over its size
  if (dynamic_cast<const HttpError*>(&error) || dynamic_cast<const HttpStatusError*>(&error)) {
    return "download";
  }
  if (dynamic_cast<const UpdaterError*>(&error)) return "verify";  // a refused artefact entry
  return "stage";  // the file system, or the pending record that could not be saved
}

// ---- Download, verification, staging ---------------------------------------------------------

std::string sha256_of(const std::filesystem::path& path, std::size_t chunk_size) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno ? errno : ENOENT;
    throw FileSystemError(errno_message(error, path.string()), error);
  }
  Sha256 digest;
  std::vector<char> buffer(std::max<std::size_t>(1, chunk_size));
  while (true) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) digest.update(std::string_view(buffer.data(), static_cast<size_t>(got)));
    if (in.eof()) break;
    if (!in) {
      const int error = errno ? errno : EIO;
      throw FileSystemError(errno_message(error, path.string()), error);
    }
  }
  return digest.hex();
}

void download_to(const std::string& url, const std::filesystem::path& dest,
                 std::chrono::seconds timeout, const std::function<bool()>& should_stop,
                 std::optional<std::uint64_t> size_bytes) {
  if (dest.has_parent_path()) make_dirs(dest.parent_path());
  HttpOptions options;
  options.headers = {{"User-Agent", USER_AGENT}};
  options.wait_timeout = timeout;
  options.https_only = true;
  options.follow_redirects = true;
  options.should_stop = should_stop;
  if (size_bytes) {
    // A host that trickles the body, each wait short of the time-out, is still cut off.
    options.total_timeout = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                *size_bytes / SLOWEST_BYTES_PER_SECOND, std::uint64_t{1} << 30))) +
                            TRANSFER_ALLOWANCE;
  }
  DownloadFile file(dest, size_bytes);
  // Not hashed on the way: apply() reads the file back for the digest that decides.
  const HttpResponse response =
      http_get_streamed(url, options, [&](std::string_view piece) { file.write(piece); });
  if (response.status < 200 || response.status >= 300) throw HttpStatusError(response.status);
  file.finish();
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
  options.headers = {{"User-Agent", USER_AGENT}, {"Accept", "application/json"}};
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
  return _verify_manifest(url, body);
}

Json Updater::_verify_manifest(const std::string& url, const std::string& body) const {
  // Without a signature nothing about the manifest can be trusted: every failure to get one
  // refuses the manifest.
  const std::string signature_url = url + SIGNATURE_SUFFIX;
  HttpOptions options;
  options.headers = {{"User-Agent", USER_AGENT}};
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
  const std::string url = text_member(decision.artifact(), "url");
  const std::string expected = ascii_lower(text_member(decision.artifact(), "sha256"));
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
