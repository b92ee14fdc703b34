#pragma once
// Resolution of a remote configuration patch: which settings a CONFIG_UPDATE may change, and
// the conversion of each patch value to its setting's kind. Nothing here touches a record.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvin/common/json_util.hpp"
#include "quorvin/config/config.hpp"

namespace quorvin {

// One accepted dotted patch path and the QuorvinConfig attribute it sets.
struct AllowedPath {
  std::string_view path;
  std::string_view attribute;
};

// Every path a patch may set (18 rows).
inline constexpr std::array<AllowedPath, 18> ALLOWED_PATHS{{
    {"llm.enabled", "llm_enabled"},
    {"llm.model", "llm_model"},
    {"llm.endpoint", "llm_endpoint"},
    {"llm.system_prompt", "llm_system_prompt"},
    {"llm.temperature", "llm_temperature"},
    {"llm.max_tokens", "llm_max_tokens"},
    {"thresholds.cpu_percent", "threshold_cpu_percent"},
    {"thresholds.memory_percent", "threshold_memory_percent"},
    {"thresholds.disk_percent", "threshold_disk_percent"},
    {"offline_buffer.telemetry", "offline_buffer_telemetry"},
    {"offline_buffer.max_kib", "offline_buffer_max_kib"},
    {"telemetry_interval_seconds", "telemetry_interval"},
    {"discovery_interval_seconds", "discovery_interval"},
    {"heartbeat_interval_seconds", "heartbeat_interval"},
    {"update_check_interval_minutes", "update_check_interval_minutes"},
    {"auto_update_enabled", "auto_update_enabled"},
    {"update_channel", "update_channel"},
    {"log_level", "log_level"},
}};

// The kind each allowed attribute's value is converted to.
struct Coercion {
  std::string_view attribute;
  FieldKind kind;
};

inline constexpr std::array<Coercion, 18> _COERCIONS{{
    {"llm_enabled", FieldKind::Boolean},
    {"llm_model", FieldKind::Text},
    {"llm_endpoint", FieldKind::Text},
    {"llm_system_prompt", FieldKind::Text},
    {"llm_temperature", FieldKind::Fractional},
    {"llm_max_tokens", FieldKind::Integer},
    {"threshold_cpu_percent", FieldKind::Integer},
    {"threshold_memory_percent", FieldKind::Integer},
    {"threshold_disk_percent", FieldKind::Integer},
    {"offline_buffer_telemetry", FieldKind::Boolean},
    {"offline_buffer_max_kib", FieldKind::Integer},
    {"telemetry_interval", FieldKind::Integer},
    {"discovery_interval", FieldKind::Integer},
    {"heartbeat_interval", FieldKind::Integer},
    {"update_check_interval_minutes", FieldKind::Integer},
    {"auto_update_enabled", FieldKind::Boolean},
    {"update_channel", FieldKind::Text},
    {"log_level", FieldKind::Text},
}};

// Paths no patch may contain, in ascending order. A patch naming one is refused whole.
inline constexpr std::array<std::string_view, 8> PROTECTED_PATHS{{
    "agent_id",
    "api_url",
    "device_id",
    "install_key",
    "mqtt.broker",
    "mqtt_broker",
    "organization_id",
    "site_id",
}};

// The attribute an allowed path sets, or an empty view for any other path.
std::string_view allowed_attribute(std::string_view path);

bool is_protected_path(std::string_view path);

// The outcome of resolve_patch.
struct ConfigPatchResult {
  // Attribute name -> converted value, in order of each attribute's first occurrence.
  Json applied = Json::object();
  // Dotted path as the patch wrote it -> the same converted value, in the same order.
  Json effective = Json::object();
  // Every unrecognised path in patch order; a path occurring twice is listed twice.
  std::vector<std::string> rejected_paths;

  // True when there is nothing to apply, whatever rejected_paths holds.
  bool is_empty() const { return applied.empty(); }
};

// Turns a patch into the settings to change. A missing patch is passed as null and gives an
// empty result. Throws ProtectedKeyError when the patch names a protected path (checked before
// anything else) and ValueError for a patch that is not an object or a value that cannot be
// converted; there is never a partial result.
//
// Converted values are JSON of the attribute's exact kind (boolean, signed integer, floating
// point number or string), ready for set_field.
ConfigPatchResult resolve_patch(const Json& patch = nullptr);

// The (dotted path, leaf value) pairs of a JSON object, depth first in document order. Keys are
// taken verbatim; nested objects are entered (an empty one yields nothing), every other value
// is a leaf. Throws ValueError when `patch` is not an object.
std::vector<std::pair<std::string, Json>> _flatten(const Json& patch, std::string_view prefix = {});

// Converts a value to the kind of an allowed attribute. Throws ValueError ("Cannot coerce ...")
// when it cannot, or when `attribute` is not an allowed attribute.
Json _coerce(std::string_view attribute, const Json& value);

// How a value appears in a conversion error: texts in their quoted form, fractional numbers
// with a decimal point (1.0, 0.5), null as null, arrays and objects as compact JSON.
std::string literal_form(const Json& value);

// The decimal notation of a floating point number: the shortest text that reads back to the
// same value, with ".0" on whole numbers; magnitudes below 1e-4 or from 1e16 on are written
// with an exponent (1e+16, 1.5e-05).
std::string fractional_text(double value);

}  // namespace quorvin
