// The address of a channel's release manifest, joined and taken apart.
#include "quorvin/update/manifest_url.hpp"

#include "quorvin/common/errors.hpp"

namespace quorvin {

namespace {

// Joining and splitting share this suffix, so a URL built from a non-empty base and a channel
// without "/" splits back into the same parts.
const std::string kManifestSuffix = "/manifest.json";

}  // namespace

std::string manifest_url(const std::string& base_url, const std::string& channel) {
  return base_url + "/" + channel + kManifestSuffix;
}

ManifestLocation parse_manifest_url(const std::string& url) {
  // The length is tested first, since the subtraction would wrap around for a shorter URL.
  if (url.size() < kManifestSuffix.size() ||
      url.compare(url.size() - kManifestSuffix.size(), kManifestSuffix.size(), kManifestSuffix) !=
          0) {
    throw UpdaterError("manifest_url must end with /manifest.json: " + url);
  }
  const std::string rest = url.substr(0, url.size() - kManifestSuffix.size());
  const auto slash = rest.rfind('/');
  // Only the last "/" splits: "a/b/stable" gives base "a/b" and channel "stable".
  if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size()) {
    throw UpdaterError("Unrecognised manifest_url shape: " + url);
  }
  return ManifestLocation{rest.substr(0, slash), rest.substr(slash + 1)};
}

}  // namespace quorvin
