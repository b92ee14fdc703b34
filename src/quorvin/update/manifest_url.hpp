#pragma once
// The address of a channel's release manifest: built from the base URL and the channel, and
// taken apart again when the platform names a manifest in an UPDATE command.
#include <string>

namespace quorvin {

// A manifest's base URL and channel, as `manifest_url` joins them.
struct ManifestLocation {
  std::string base_url;
  std::string channel;
};

// base_url + "/" + channel + "/manifest.json", with the parts as given. Never throws.
std::string manifest_url(const std::string& base_url, const std::string& channel);

// The base URL and channel of a URL of the form BASE/CHANNEL/manifest.json, both non-empty.
// Throws UpdaterError "manifest_url must end with /manifest.json: URL" or "Unrecognised
// manifest_url shape: URL". Any thread.
ManifestLocation parse_manifest_url(const std::string& url);

}  // namespace quorvin
