// Versions, release manifests, the update decision and the artefact file name: nothing here
// touches the network (the download and staging steps are in download.cpp).
#include "quorvin/update/updater.hpp"

#include <cstdio>
#include <limits>
#include <optional>

#include "quorvin/common/logging.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/common/text.hpp"
#include "quorvin/common/utc_time.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/update/manifest_url.hpp"

namespace quorvin {

namespace {

Logger logger() { return get_logger("quorvin.updater"); }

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
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

}  // namespace

// ---- Versions -------------------------------------------------------------------------------

VersionKey _parse_version(std::string_view version) {
  std::string_view text = version;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t pos = 0;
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
  if (type.empty() || pos >= text.size() || text[pos] != '.') unparseable(version);
  ++pos;
  const auto number = read_number(text, pos);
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
  if (id.rfind("linux", 0) == 0) return platform_value(Platform::LINUX);
  throw RuntimeError("Unsupported platform: " + id);
}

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

UpdateDecision decide_update(const Json& manifest, const std::string& running_version,
                             bool auto_update_enabled, const std::string& platform_key) {
  if (is_empty_member(manifest, "latest")) throw ValueError("Manifest missing 'latest'");
  const Json& latest_value = manifest.at("latest");
  if (!latest_value.is_string()) {
    throw ValueError("Manifest 'latest' is not a text: " + to_wire_json(latest_value));
  }
  const std::string latest = latest_value.get<std::string>();
  Json artifact = select_artifact(manifest, platform_key);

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

// ---- Record figures, file names and the updater's fields ---------------------------------

std::optional<std::uint64_t> size_bytes_of(const Json& value) {
  // Built in code, a non-negative number may be held as a signed integer.
  if (!value.is_number_integer() ||
      (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
    return std::nullopt;
  }
  return value.get<std::uint64_t>();
}

std::string _default_now_iso() {
  return utc_text(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::string artifact_file_name(const std::string& url) {
  const size_t slash = url.rfind('/');
  const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  bool refused =
      name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos;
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