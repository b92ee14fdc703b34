#pragma once
// Release manifests built from the files placed under STATE/releases:
//   releases/<channel>/<version>/<platform key>   one artefact per platform key
//   releases/<channel>/channel.json               optional: latest, minimum_supported,
//                                                 allow_downgrade (these members only)
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quorvin/common/json_util.hpp"

namespace orlimo::devplatform {

using VersionKey = std::array<std::uint64_t, 5>;

// The agent's version order: major.minor.patch with an optional -canary.N, -beta.N or -rc.N
// (canary < beta < rc < release). nullopt for a text that is not such a version.
std::optional<VersionKey> version_key(const std::string& text);

// Names safe as one path segment and one topic segment: [A-Za-z0-9._-], not "." or "..".
bool is_safe_name(const std::string& name, std::size_t max_length = 128);

// The file name under which an artefact is offered: quorvin-<version>-<key>, with .exe for
// windows and .pkg for macos_pkg.
std::string artifact_file_name(const std::string& version, const std::string& platform_key);

class ReleaseStore {
 public:
  // `root` is STATE/releases; `download_base` the URL that /downloads/quorvin maps to, e.g.
  // https://localhost:8443/downloads/quorvin.
  ReleaseStore(std::filesystem::path root, std::string download_base);

  // The manifest of a channel; nullopt when the channel has no release with artefacts.
  // Throws std::runtime_error for a broken channel.json.
  std::optional<quorvin::Json> manifest(const std::string& channel);

  // The file behind /downloads/quorvin/<channel>/<version>/<file name>; nullopt when none.
  std::optional<std::filesystem::path> artifact_path(const std::string& channel,
                                                     const std::string& version,
                                                     const std::string& file_name) const;

 private:
  std::string sha256_cached(const std::filesystem::path& file);

  std::filesystem::path root_;
  std::string download_base_;
  std::mutex mutex_;
  // Digest cache keyed by path, valid while size and modification time stay the same.
  struct Digest {
    std::uintmax_t size;
    std::filesystem::file_time_type mtime;
    std::string sha256;
  };
  std::map<std::filesystem::path, Digest> digests_;
};

// SHA-256 of a file's bytes as 64 lower-case hexadecimal digits. Throws std::runtime_error.
std::string sha256_file(const std::filesystem::path& file);

}  // namespace orlimo::devplatform
