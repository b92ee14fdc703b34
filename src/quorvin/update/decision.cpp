// Release manifests and the update decision: artefact keys and entries, their figures and file
// names, and what to do about a manifest. Nothing here touches the network.
#include "quorvin/update/decision.hpp"

#include <optional>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/os/platform.hpp"

namespace quorvin {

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
  // Reached only for a value outside the enumerators, such as one cast from an integer; the result
  // is then an empty string.
  return {};
}

std::string current_platform_key(bool prefer_pkg_on_macos) {
  const std::string id = platform_id();
  if (id == "win32") return platform_value(Platform::WINDOWS);
  if (id == "darwin") {
    // Only macOS has two artefact keys, so the preference has no effect on the other platforms.
    return platform_value(prefer_pkg_on_macos ? Platform::MACOS_PKG : Platform::MACOS_BIN);
  }
  // A prefix match: an id such as "linux2" passes too, while the Windows and macOS ids must match
  // exactly.
  if (id.rfind("linux", 0) == 0) return platform_value(Platform::LINUX);
  throw RuntimeError("Unsupported platform: " + id);
}

Json select_artifact(const Json& manifest, const std::string& platform_key) {
  const Json empty = Json::object();
  // An `artifacts` that counts as empty is read as an object without entries, so the lookup below
  // ends in KeyError, not ValueError. Both arms are const lvalues, so the reference binds without
  // copying the manifest's object.
  const Json& artifacts = is_empty_member(manifest, "artifacts") ? empty : manifest.at("artifacts");
  if (!artifacts.is_object()) throw ValueError("Manifest 'artifacts' is not an object");
  const auto it = artifacts.find(platform_key);
  if (it == artifacts.end()) {
    throw KeyError("Manifest has no artifact for platform " + quoted_form(platform_key));
  }
  if (!it->is_object())
    throw ValueError("Artifact " + quoted_form(platform_key) + " is not an object");
  // Only presence is tested here: a `size_bytes` of null passes, and size_bytes_of answers nothing
  // for it.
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

UpdateDecision decide_update(const Json& manifest, const std::string& running_version,
                             bool auto_update_enabled, const std::string& platform_key) {
  if (is_empty_member(manifest, "latest")) throw ValueError("Manifest missing 'latest'");
  const Json& latest_value = manifest.at("latest");
  if (!latest_value.is_string()) {
    throw ValueError("Manifest 'latest' is not a text: " + to_wire_json(latest_value));
  }
  const std::string latest = latest_value.get<std::string>();
  // Selected before the versions are compared, so a manifest without an entry for this platform
  // throws even where the answer would be NOOP.
  Json artifact = select_artifact(manifest, platform_key);

  // Moves the artefact out of the enclosing function, so it can serve only one call; each use is
  // therefore a return.
  auto decision = [&](UpdateAction action, std::string reason) {
    return UpdateDecision(action, running_version, latest, std::move(artifact), std::move(reason));
  };

  // Tested ahead of the auto-update switch, which cannot hold back a forced update. With running
  // 1.0.0, minimum 1.2.0 and latest 1.4.0 the answer is FORCED with target 1.4.0, the latest and
  // not the minimum. Running exactly the minimum is enough to go on to the ordinary comparison.
  if (!is_empty_member(manifest, "minimum_supported")) {
    const Json& minimum_value = manifest.at("minimum_supported");
    if (!minimum_value.is_string()) {
      throw ValueError("Manifest 'minimum_supported' is not a text: " +
                       to_wire_json(minimum_value));
    }
    const std::string minimum = minimum_value.get<std::string>();
    if (compare_versions(minimum, running_version) > 0) {
      return decision(UpdateAction::FORCED, "minimum_supported (" + minimum +
                                                ") exceeds running (" + running_version + ")");
    }
  }

  const int order = compare_versions(latest, running_version);
  if (order == 0) return decision(UpdateAction::NOOP, "already on latest");
  if (order > 0) {
    // The switch holds back only this ordinary step up; the downgrade branch below does not
    // consult it.
    if (!auto_update_enabled) return decision(UpdateAction::NOOP, "auto_update_enabled is false");
    return decision(UpdateAction::UPDATE, "newer version available");
  }
  if (!is_empty_member(manifest, "allow_downgrade")) {
    return decision(UpdateAction::DOWNGRADE, "downgrade explicitly allowed");
  }
  return decision(UpdateAction::NOOP, "manifest is older and downgrade not allowed");
}

// ---- Record figures and file names -----------------------------------------------------------

std::optional<std::uint64_t> size_bytes_of(const Json& value) {
  // Built in code, a non-negative number may be held as a signed integer.
  if (!value.is_number_integer() ||
      (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
    return std::nullopt;
  }
  // An unsigned value skips the signed read above, so a count beyond the signed 64-bit range is
  // not mistaken for a negative one.
  return value.get<std::uint64_t>();
}

std::string artifact_file_name(const std::string& url) {
  const size_t slash = url.rfind('/');
  // The URL is not parsed, so a query stays in the name: "a/app.bin?x=1" gives "app.bin?x=1". A
  // URL ending in "/" gives an empty name, refused below.
  const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  bool refused =
      name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos;
  // On Windows a backslash separates folders and a colon marks a drive or stream, so a name
  // without "/" could still lead elsewhere; on other systems both are ordinary characters.
  if (platform_id() == "win32") refused = refused || name.find_first_of("\\:") != std::string::npos;
  if (refused) {
    throw UpdaterError("Refusing artifact file name " + quoted_form(name) + " from URL " + url);
  }
  return name;
}

}  // namespace quorvin
