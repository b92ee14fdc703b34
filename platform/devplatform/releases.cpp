/*
 * Describes and locates release files kept as channel/version/platform key under a root folder.
 * For a channel, manifest picks the latest version, either named in channel.json or found by
 * comparing version keys, and lists its files with URL, SHA-256 and size. artifact_path goes the
 * other way, from the parts of such a URL back to the file, and both rely on artifact_file_name
 * for the public name. Digests are cached under a mutex.
 */
#include "devplatform/releases.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "quorvin/os/files.hpp"

namespace orlimo::devplatform {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads a run of digits starting at `pos`; nullopt for none or one too long for 64 bits.
std::optional<std::uint64_t> read_number(const std::string& text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  if (pos == start) return std::nullopt;
  std::size_t first = start;
  while (first + 1 < pos && text[first] == '0') ++first;  // leading zeros carry no meaning
  // 19 digits always fit, as the largest such number is below 2^64, while 20 may not. Zeros
  // skipped above do not count, and "000" still keeps one digit and reads as 0.
  if (pos - first > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t k = first; k < pos; ++k)
    value = value * 10 + static_cast<unsigned>(text[k] - '0');
  return value;
}

// Moves `pos` on only when the character matches, so `pos` always points at the next unread one.
bool expect(const std::string& text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// Turns a version into five numbers that compare in release order: "1.4.0-rc.2" gives 1, 4, 0, 2,
// 2 and "1.4.0" gives 1, 4, 0, 3, 0. The fourth ranks canary, beta, rc and final release as 0 to
// 3, so a final release comes after its own pre-releases.
std::optional<VersionKey> version_key(const std::string& text) {
  VersionKey key{0, 0, 0, 3, 0};
  std::size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0 && !expect(text, pos, '.')) return std::nullopt;
    const auto number = read_number(text, pos);
    if (!number) return std::nullopt;
    key[part] = *number;
  }
  if (pos == text.size()) return key;
  if (!expect(text, pos, '-')) return std::nullopt;
  const std::size_t start = pos;
  while (pos < text.size() && is_letter(text[pos])) ++pos;
  const std::string pre = text.substr(start, pos - start);
  if (pre == "canary") {
    key[3] = 0;
  } else if (pre == "beta") {
    key[3] = 1;
  } else if (pre == "rc") {
    key[3] = 2;
  } else {
    return std::nullopt;
  }
  if (!expect(text, pos, '.')) return std::nullopt;
  const auto number = read_number(text, pos);
  // The number after the suffix is required and must end the text, so "1.4.0-rc" and "1.4.0-rc.2x"
  // are both refused.
  if (!number || pos != text.size()) return std::nullopt;
  key[4] = *number;
  return key;
}

// Accepts a name only as a single path component: no separators, no "." or "..", not empty.
// Callers use it before joining outside text to a folder.
bool is_safe_name(const std::string& name, std::size_t max_length) {
  if (name.empty() || name.size() > max_length || name == "." || name == "..") return false;
  for (const char c : name) {
    if (!(is_digit(c) || is_letter(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

// The stored file is named by the platform key alone; this builds the name clients see. Only
// windows and macos_pkg get an extension, so 1.4.0 for windows ends in "-1.4.0-windows.exe".
std::string artifact_file_name(const std::string& version, const std::string& platform_key) {
  std::string name = "quorvin-" + version + "-" + platform_key;
  if (platform_key == "windows") name += ".exe";
  if (platform_key == "macos_pkg") name += ".pkg";
  return name;
}

std::string sha256_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  std::vector<char> buffer(65536);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // are in the buffer and must be hashed before the loop ends.
    if (in.gcount() > 0)
      EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also stops the loop, so only bad() tells a read error from a complete file.
  // Without it, a digest of part of the file could be returned.
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int k = 0; k < length; ++k) {
    // High half first, so the byte 0xa7 becomes "a7" and the whole digest 64 lower-case
    // characters.
    text += hex[digest[k] >> 4];
    text += hex[digest[k] & 15];
  }
  return text;
}

// The base should have no trailing slash, as manifest adds one itself.
ReleaseStore::ReleaseStore(fs::path root, std::string download_base)
    : root_(std::move(root)), download_base_(std::move(download_base)) {}

std::string ReleaseStore::sha256_cached(const fs::path& file) {
  // Size and time are taken before hashing. If the file changes meanwhile, the entry holds the old
  // values, and the next call sees the difference and hashes again.
  const auto size = fs::file_size(file);
  const auto mtime = fs::last_write_time(file);
  // Held during the hashing too, so a second request for the same file waits and then finds the
  // digest instead of computing it again.
  std::lock_guard hold(mutex_);
  if (auto it = digests_.find(file);
      it != digests_.end() && it->second.size == size && it->second.mtime == mtime) {
    return it->second.sha256;
  }
  std::string digest = sha256_file(file);
  digests_[file] = {size, mtime, digest};
  return digest;
}

// Gives nothing for an unknown channel or one without a usable version, but throws when
// channel.json does not hold a JSON object, so a broken setting is not mistaken for an absent
// channel.
std::optional<quorvin::Json> ReleaseStore::manifest(const std::string& channel) {
  if (!is_safe_name(channel)) return std::nullopt;
  const fs::path channel_dir = root_ / channel;
  std::error_code error;
  if (!fs::is_directory(channel_dir, error)) return std::nullopt;

  quorvin::Json settings = quorvin::Json::object();
  if (fs::exists(channel_dir / "channel.json")) {
    settings = quorvin::parse_json(quorvin::read_file(channel_dir / "channel.json"));
    if (!settings.is_object()) throw std::runtime_error("channel.json is not a JSON object");
  }

  // Artefact files of each version folder, by platform key.
  auto artefacts_of = [&](const std::string& version) {
    std::map<std::string, fs::path> files;
    // A version folder that does not exist gives an empty map through the error code. Subfolders
    // and files with unusual names are skipped.
    for (const auto& entry : fs::directory_iterator(channel_dir / version, error)) {
      const std::string key = entry.path().filename().string();
      if (entry.is_regular_file() && is_safe_name(key)) files[key] = entry.path();
    }
    return files;
  };

  std::string latest;
  if (settings.contains("latest") && settings["latest"].is_string()) {
    // Taken as written, even if no such folder exists; the manifest then names the version with an
    // empty artifact list.
    latest = settings["latest"].get<std::string>();
  } else {
    std::optional<VersionKey> best;
    for (const auto& entry : fs::directory_iterator(channel_dir, error)) {
      const std::string name = entry.path().filename().string();
      const auto key = version_key(name);
      // Other folders and versions without files are passed over, so a newly made empty version
      // folder does not become the latest.
      if (!key || !entry.is_directory() || artefacts_of(name).empty()) continue;
      if (!best || *key > *best) {
        best = key;
        latest = name;
      }
    }
    if (latest.empty()) return std::nullopt;
  }

  quorvin::Json manifest = quorvin::Json::object();
  manifest["channel"] = channel;
  manifest["latest"] = latest;
  for (const char* member : {"minimum_supported", "allow_downgrade"}) {
    // Copied unchanged and only when set, so clients can tell an absent setting from a given one.
    if (settings.contains(member)) manifest[member] = settings[member];
  }
  quorvin::Json artifacts = quorvin::Json::object();
  // `latest` may come straight from channel.json, so it is checked before it becomes part of a
  // path.
  if (is_safe_name(latest)) {
    for (const auto& [key, file] : artefacts_of(latest)) {
      const std::string name = artifact_file_name(latest, key);
      // The path after the base is channel, version and file name, the three arguments
      // artifact_path takes.
      artifacts[key] = {{"url", download_base_ + "/" + channel + "/" + latest + "/" + name},
                        {"sha256", sha256_cached(file)},
                        {"size_bytes", fs::file_size(file)}};
    }
  }
  manifest["artifacts"] = artifacts;
  return manifest;
}

std::optional<fs::path> ReleaseStore::artifact_path(const std::string& channel,
                                                    const std::string& version,
                                                    const std::string& file_name) const {
  if (!is_safe_name(channel) || !is_safe_name(version) || !is_safe_name(file_name)) {
    return std::nullopt;
  }
  std::error_code error;
  // Builds the public name of each stored file and compares, instead of taking `file_name` apart,
  // since a version such as "1.4.0-rc.2" contains a hyphen itself. An absent folder gives no
  // entries and so no result.
  for (const auto& entry : fs::directory_iterator(root_ / channel / version, error)) {
    const std::string key = entry.path().filename().string();
    if (entry.is_regular_file() && is_safe_name(key) &&
        artifact_file_name(version, key) == file_name) {
      return entry.path();
    }
  }
  return std::nullopt;
}

}  // namespace orlimo::devplatform
