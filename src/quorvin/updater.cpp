/*
 * Turns a channel's manifest into an update decision, and a chosen artefact into a verified file
 * under the stage directory. Updater::check fetches the JSON, then decide_update picks the
 * platform's entry and compares versions through the sort keys of _parse_version. Updater::apply
 * takes that decision, downloads into downloads/, hashes the file as it lies on the disk and moves
 * it into pending/ only on a match, with at most two attempts. The decision carries everything
 * from check to apply, so nothing is remembered in the object between the two.
 */
#include "quorvin/updater.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "quorvin/files.hpp"
#include "quorvin/http.hpp"
#include "quorvin/logging.hpp"
#include "quorvin/platform.hpp"
#include "quorvin/quoted.hpp"

namespace quorvin {

namespace {

constexpr const char* USER_AGENT = "quorvin-updater/1";
// Applies to the manifest request alone; an artefact download uses the timeout handed to
// download_to.
constexpr std::chrono::seconds MANIFEST_TIMEOUT{15};

Logger logger() { return get_logger("quorvin.updater"); }

// Changes A to Z only, whatever the locale, and leaves other bytes alone, so UTF-8 text keeps its
// form. Channel names, expected digests and URL schemes are compared or used after passing through
// here.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

[[noreturn]] void unparseable(std::string_view version) {
  throw ValueError("Unparseable version: " + quoted_form(version));
}

// Reads a run of ASCII digits at `pos`; nothing when there is none or it overflows.
std::optional<std::uint64_t> read_number(std::string_view text, size_t& pos) {
  const size_t start = pos;
  std::uint64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Checked before multiplying, because unsigned arithmetic would wrap silently: with value
    // 1844674407370955161 the digit 5 is accepted and makes the largest 64-bit number, and the
    // digit 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

// Brings a standard library exception into the program's own error type, keeping the system's
// code. For a rename, path1 is the source, so the message names the download and not its
// destination.
FileSystemError fs_error(const std::filesystem::filesystem_error& error) {
  return FileSystemError(errno_message(error.code().value(), error.path1().string()),
                         error.code().value());
}

// A missing file counts as success, so callers need not look first; other failures, such as a
// denied permission, are thrown.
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
  return lower(std::string(url.substr(0, scheme.size()))) == scheme;
}

// The result refers into `artifact` and is valid only while that object lives unchanged; apply
// copies it into its own strings. select_artifact checks that the fields exist, and this is where
// their type is checked.
const std::string& text_member(const Json& artifact, const char* name) {
  const auto it = artifact.find(name);
  if (it == artifact.end() || !it->is_string()) {
    throw UpdaterError(std::string("Artifact field ") + name + " is not a text");
  }
  return it->get_ref<const std::string&>();
}

// Writes a download as it arrives; opened only once the body begins.
class DownloadFile {
 public:
  // One object serves one download: `opened_` stays true after finish(), so a later write reaches
  // a closed stream and fails.
  explicit DownloadFile(std::filesystem::path path) : path_(std::move(path)) {}

  void write(std::string_view piece) {
    open();
    out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out_) fail();
  }

  // Must be called for a complete body. Closing flushes the stream's buffer, so a full disk may
  // show only here, and the destructor would swallow that error. For an empty body the open() call
  // still creates an empty file.
  void finish() {
    open();
    out_.close();
    if (!out_) fail();
  }

 private:
  void open() {
    if (opened_) return;
    // Cleared so that fail() does not report a code left by some earlier call; streams do not
    // promise to set errno, and fail() then falls back to EIO.
    errno = 0;
    // Truncation drops what an earlier attempt left at the same path, so two attempts never mix in
    // one file.
    out_.open(path_, std::ios::binary | std::ios::trunc);
    if (!out_) fail();
    opened_ = true;
  }

  [[noreturn]] void fail() {
    const int error = errno ? errno : EIO;
    throw FileSystemError(errno_message(error, path_.string()), error);
  }

  std::filesystem::path path_;
  std::ofstream out_;
  bool opened_ = false;
};

}  // namespace

// ---- Versions -------------------------------------------------------------------------------

VersionKey _parse_version(std::string_view version) {
  // Parsing runs on a shortened view, while errors quote `version` as it was given. Only one
  // trailing newline is dropped.
  std::string_view text = version;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t pos = 0;
  // The fourth element starts at the release rank, the highest, so 1.2.3 orders after 1.2.3-rc.9:
  // {1, 2, 3, 3, 0} against {1, 2, 3, 2, 9}.
  VersionKey key{0, 0, 0, 3, 0};
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') unparseable(version);
      ++pos;
    }
    const auto number = read_number(text, pos);
    if (!number) unparseable(version);
    key[part] = *number;
  }
  if (pos == text.size()) return key;
  if (text[pos] != '-') unparseable(version);
  const size_t type_start = ++pos;
  while (pos < text.size() && is_letter(text[pos])) ++pos;
  const std::string_view type = text.substr(type_start, pos - type_start);
  // The pre-release part needs letters, a dot and a number: "1.2.3-beta" stops here, and
  // "1.2.3-beta2" does too, since the digit stands where the dot must be.
  if (type.empty() || pos >= text.size() || text[pos] != '.') unparseable(version);
  ++pos;
  const auto number = read_number(text, pos);
  // Nothing may follow the number, so "1.2.3-rc.1.5" or build data after it makes the text
  // unparseable.
  if (!number || pos != text.size()) unparseable(version);
  if (type == "canary") {
    key[3] = 0;
  } else if (type == "beta") {
    key[3] = 1;
  } else if (type == "rc") {
    key[3] = 2;
  } else {
    throw ValueError("Unknown pre-release type: " + quoted_form(type));
  }
  key[4] = *number;
  return key;
}

int compare_versions(std::string_view a, std::string_view b) {
  const VersionKey first = _parse_version(a);
  const VersionKey second = _parse_version(b);
  // Comparison goes from the major number down and as numbers, not text: 1.10.0 orders after 1.9.0
  // because 10 is greater than 9.
  if (first < second) return -1;
  if (second < first) return 1;
  return 0;
}

// ---- Platforms and manifests -----------------------------------------------------------------

std::string platform_value(Platform platform) {
  switch (platform) {
    case Platform::WINDOWS:
      return "windows";
    case Platform::MACOS_BIN:
      return "macos_bin";
    case Platform::MACOS_PKG:
      return "macos_pkg";
    case Platform::LINUX:
      return "linux";
  }
  return {};
}

std::string current_platform_key(bool prefer_pkg_on_macos) {
  const std::string id = platform_id();
  if (id == "win32") return platform_value(Platform::WINDOWS);
  if (id == "darwin") {
    return platform_value(prefer_pkg_on_macos ? Platform::MACOS_PKG : Platform::MACOS_BIN);
  }
  // A prefix test, so an id such as "linux2" counts as Linux too.
  if (id.rfind("linux", 0) == 0) return platform_value(Platform::LINUX);
  throw RuntimeError("Unsupported platform: " + id);
}

// Gives a copy of the platform's entry, so the result outlives the manifest. The three fields are
// checked for presence only, not for type or content.
Json select_artifact(const Json& manifest, const std::string& platform_key) {
  const Json empty = Json::object();
  const Json& artifacts = is_empty_member(manifest, "artifacts") ? empty : manifest.at("artifacts");
  if (!artifacts.is_object()) throw ValueError("Manifest 'artifacts' is not an object");
  const auto it = artifacts.find(platform_key);
  if (it == artifacts.end()) {
    throw KeyError("Manifest has no artifact for platform " + quoted_form(platform_key));
  }
  if (!it->is_object())
    throw ValueError("Artifact " + quoted_form(platform_key) + " is not an object");
  for (const char* field : {"url", "sha256", "size_bytes"}) {
    if (!it->contains(field)) {
      throw ValueError("Artifact " + quoted_form(platform_key) + " missing field: " + field);
    }
  }
  return *it;
}

// ---- The decision ----------------------------------------------------------------------------

std::string action_value(UpdateAction action) {
  switch (action) {
    case UpdateAction::NOOP:
      return "NOOP";
    case UpdateAction::UPDATE:
      return "UPDATE";
    case UpdateAction::FORCED:
      return "FORCED";
    case UpdateAction::DOWNGRADE:
      return "DOWNGRADE";
  }
  return {};
}

// The order of the tests is the policy: the minimum version first, then equality, then newer, then
// older. `auto_update_enabled` is consulted only when `latest` is newer and no minimum forces the
// step.
UpdateDecision decide_update(const Json& manifest, const std::string& running_version,
                             bool auto_update_enabled, const std::string& platform_key) {
  if (is_empty_member(manifest, "latest")) throw ValueError("Manifest missing 'latest'");
  const Json& latest_value = manifest.at("latest");
  if (!latest_value.is_string()) {
    throw ValueError("Manifest 'latest' is not a text: " + to_wire_json(latest_value));
  }
  const std::string latest = latest_value.get<std::string>();
  // Chosen before versions are compared, so a manifest with no entry for this platform throws even
  // when the answer would have been NOOP.
  Json artifact = select_artifact(manifest, platform_key);

  // Moves `artifact` out, so it may run only once per call; each use is therefore a return.
  auto decision = [&](UpdateAction action, std::string reason) {
    return UpdateDecision(action, running_version, latest, std::move(artifact), std::move(reason));
  };

  if (!is_empty_member(manifest, "minimum_supported")) {
    const Json& minimum_value = manifest.at("minimum_supported");
    if (!minimum_value.is_string()) {
      throw ValueError("Manifest 'minimum_supported' is not a text: " +
                       to_wire_json(minimum_value));
    }
    const std::string minimum = minimum_value.get<std::string>();
    // Running 1.4.0 with a minimum of 1.5.0 gives FORCED even when automatic updates are off. The
    // target is still `latest`, not the minimum; a running version equal to the minimum is not
    // forced.
    if (compare_versions(minimum, running_version) > 0) {
      return decision(UpdateAction::FORCED, "minimum_supported (" + minimum +
                                                ") exceeds running (" + running_version + ")");
    }
  }

  const int order = compare_versions(latest, running_version);
  if (order == 0) return decision(UpdateAction::NOOP, "already on latest");
  if (order > 0) {
    if (!auto_update_enabled) return decision(UpdateAction::NOOP, "auto_update_enabled is false");
    return decision(UpdateAction::UPDATE, "newer version available");
  }
  if (!is_empty_member(manifest, "allow_downgrade")) {
    return decision(UpdateAction::DOWNGRADE, "downgrade explicitly allowed");
  }
  return decision(UpdateAction::NOOP, "manifest is older and downgrade not allowed");
}

// ---- Download, verification, staging ---------------------------------------------------------

Json PendingUpdate::to_map() const {
  Json map = Json::object();
  map["version"] = version;
  map["artifact_path"] = artifact_path;
  map["staged_at"] = staged_at;
  return map;
}

// Reads the file in chunks, so its size does not matter for memory, and gives the digest as
// lower-case hex. apply relies on that case when it compares with the manifest's lowered text.
std::string sha256_of(const std::filesystem::path& path, std::size_t chunk_size) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno ? errno : ENOENT;
    throw FileSystemError(errno_message(error, path.string()), error);
  }
  // The smart pointer frees the context on each way out, including the throws below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 is not available");
  }
  // At least one byte, since a chunk size of 0 would read nothing and never reach the end of the
  // file.
  std::vector<char> buffer(std::max<std::size_t>(1, chunk_size));
  while (true) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    // Comes before the end test, because the last read is usually short: it delivers bytes and
    // sets the end flag together.
    if (got > 0) EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got));
    // Must precede the failure test: a short read at the end of the file sets the fail flag as
    // well, and would otherwise be taken for an I/O error.
    if (in.eof()) break;
    if (!in) {
      const int error = errno ? errno : EIO;
      throw FileSystemError(errno_message(error, path.string()), error);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  // Each byte gives two characters, high half first: 0xa5 becomes "a5", and the 32 bytes of
  // SHA-256 become 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0x0f];
  }
  return text;
}

// Streams the body to `dest` piece by piece. It checks the transfer and the status but not the
// content; that is left to the caller's digest check.
void download_to(const std::string& url, const std::filesystem::path& dest,
                 std::chrono::seconds timeout) {
  if (dest.has_parent_path()) make_dirs(dest.parent_path());
  HttpOptions options;
  options.headers = {{"User-Agent", USER_AGENT}};
  options.wait_timeout = timeout;
  options.https_only = true;
  options.follow_redirects = true;
  DownloadFile file(dest);
  const HttpResponse response =
      http_get_streamed(url, options, [&](std::string_view piece) { file.write(piece); });
  if (response.status < 200 || response.status >= 300) throw HttpStatusError(response.status);
  // After the status check, so an error answer without a body creates no file.
  file.finish();
}

std::string _default_now_iso() {
  using namespace std::chrono;
  // Rounded down to whole seconds first; the day is then split off, and the remainder is the time
  // of day. 90061 seconds after the epoch gives 1970-01-02T01:01:01Z.
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// The name becomes part of paths under the stage directory, so it must be one plain component. A
// URL ending in "/" gives an empty name, and ".." would point out of the directory; both are
// refused.
std::string artifact_file_name(const std::string& url) {
  const size_t slash = url.rfind('/');
  const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  bool refused =
      name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos;
  // On Windows a backslash also separates directories and a colon marks a drive or a stream, so
  // neither may appear there; on other systems they are ordinary characters.
  if (platform_id() == "win32") refused = refused || name.find_first_of("\\:") != std::string::npos;
  if (refused) {
    throw UpdaterError("Refusing artifact file name " + quoted_form(name) + " from URL " + url);
  }
  return name;
}

Updater::Updater(std::string running_version, std::string manifest_base_url, std::string channel,
                 bool auto_update_enabled, std::filesystem::path stage_dir,
                 EventPublisher event_publisher, std::string platform_key, Clock now_iso)
    : running_version_(std::move(running_version)),
      manifest_base_url_(std::move(manifest_base_url)),
      channel_(lower(std::move(channel))),
      auto_update_enabled_(auto_update_enabled),
      stage_dir_(std::move(stage_dir)),
      event_publisher_(std::move(event_publisher)),
      platform_key_(platform_key.empty() ? current_platform_key() : std::move(platform_key)),
      now_iso_(now_iso ? std::move(now_iso) : Clock(&_default_now_iso)) {
  // manifest_url() adds its own "/", so trailing ones are removed here to avoid doubled slashes in
  // the address.
  while (!manifest_base_url_.empty() && manifest_base_url_.back() == '/') {
    manifest_base_url_.pop_back();
  }
}

std::string Updater::manifest_url() const {
  return manifest_base_url_ + "/" + channel_ + "/manifest.json";
}

Json Updater::fetch_manifest() const {
  const std::string url = manifest_url();
  HttpOptions options;
  options.headers = {{"User-Agent", USER_AGENT}, {"Accept", "application/json"}};
  options.wait_timeout = MANIFEST_TIMEOUT;
  options.https_only = true;
  options.follow_redirects = true;
  // A failed request, a status outside 200 to 299 and a body that does not parse all leave as
  // UpdaterError with the URL in front, so callers see one kind of failure for these.
  try {
    const HttpResponse response = http_get(url, options);
    if (response.status < 200 || response.status >= 300) {
      throw HttpStatusError(response.status);
    }
    return parse_json(response.body);
  } catch (const HttpError& error) {
    throw UpdaterError("Failed to fetch manifest " + url + ": " + error.what());
  } catch (const HttpStatusError& error) {
    throw UpdaterError("Failed to fetch manifest " + url + ": " + error.what());
  } catch (const ValueError& error) {
    throw UpdaterError("Failed to fetch manifest " + url + ": " + error.what());
  }
}

UpdateDecision Updater::check() const {
  const Json manifest = fetch_manifest();
  return decide_update(manifest, running_version_, auto_update_enabled_, platform_key_);
}

PendingUpdate Updater::apply(const UpdateDecision& decision) const {
  if (decision.action() == UpdateAction::NOOP) {
    throw UpdaterError("apply() called for NOOP decision (" + decision.reason() + ")");
  }
  Json staged = Json::object();
  staged["target_version"] = decision.target();
  staged["action"] = action_value(decision.action());
  staged["reason"] = decision.reason();
  _emit("UPDATE_STAGED", staged);

  if (!decision.artifact().is_object()) throw UpdaterError("Artifact entry is not an object");
  const std::string url = text_member(decision.artifact(), "url");
  const std::string expected = lower(text_member(decision.artifact(), "sha256"));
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
    try {
      download_to(url, download);
    } catch (const HttpTransferError&) {
      throw;  // the answer began and broke off: not a failure to reach the server
    } catch (const HttpError& error) {
      last_error = "download attempt " + std::to_string(attempt) + " failed: " + error.what();
      continue;
    } catch (const HttpStatusError& error) {
      last_error = "download attempt " + std::to_string(attempt) + " failed: " + error.what();
      continue;
    }
    // Hashes the closed file and not the bytes in flight, so what was written is what gets
    // compared.
    const std::string actual = sha256_of(download);
    if (actual == expected) {
      verified = true;
      break;
    }
    last_error = "sha256 mismatch (attempt " + std::to_string(attempt) + "): expected " + expected +
                 ", got " + actual;
    // The mismatched file is removed after the second attempt as well, so none is left behind in
    // downloads/.
    remove_if_present(download);
  }
  // The event and the exception carry the last attempt's reason only: an error status followed by
  // a wrong digest is reported as "sha256 mismatch (attempt 2)".
  if (!verified) {
    _emit_failed(decision.target(), "verify", last_error);
    throw UpdaterError(last_error);
  }

  make_dirs(pending_dir);
  remove_if_present(staged_file);
  try {
    // The file enters pending/ complete and already verified, by a rename and not a copy.
    std::filesystem::rename(download, staged_file);
  } catch (const std::filesystem::filesystem_error& error) {
    throw fs_error(error);
  }
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(staged_file, error);
  // If no absolute path can be formed, the path as configured is used; the file is already staged
  // by then.
  if (error) full = staged_file;
  return PendingUpdate{decision.target(), full.lexically_normal().string(), now_iso_()};
}

// Publishing must not disturb an update. As the method is noexcept, an exception escaping from a
// handler would end the program, so the logging calls have their own guards.
void Updater::_emit(const std::string& event_type, const Json& payload) const noexcept {
  if (!event_publisher_) return;
  try {
    event_publisher_(event_type, payload);
  } catch (const std::exception& error) {
    try {
      logger()->warn("Failed to publish {} event: {}", event_type, error.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      logger()->warn("Failed to publish {} event: {}", event_type, "unknown error");
    } catch (...) {
    }
  }
}

void Updater::_emit_failed(const std::string& target_version, const std::string& stage,
                           const std::string& reason) const noexcept {
  // Building the payload allocates and can throw before _emit is reached. Swallowing that here
  // lets apply go on to throw the real reason.
  try {
    Json payload = Json::object();
    payload["target_version"] = target_version;
    payload["stage"] = stage;
    payload["reason"] = reason;
    _emit("UPDATE_FAILED", payload);
  } catch (...) {
  }
}

}  // namespace quorvin
