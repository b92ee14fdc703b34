// The configuration record: its fields, config.json and the device identifier.
#include "quorvin/config/config.hpp"

#include <cstdio>
#include <filesystem>
#include <limits>

#include "quorvin/common/errors.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/os/random.hpp"

namespace quorvin {

namespace {

using C = QuorvinConfig;

#define QUORVIN_FIELD(name) \
  ConfigField { #name, &C::name }

const std::array<ConfigField, 37> kFields{{
    QUORVIN_FIELD(device_id),
    QUORVIN_FIELD(api_url),
    QUORVIN_FIELD(mqtt_broker),
    QUORVIN_FIELD(mqtt_use_tls),
    QUORVIN_FIELD(install_key),
    QUORVIN_FIELD(company_name),
    QUORVIN_FIELD(contact_name),
    QUORVIN_FIELD(contact_email),
    QUORVIN_FIELD(contact_phone),
    QUORVIN_FIELD(company_address),
    QUORVIN_FIELD(heartbeat_interval),
    QUORVIN_FIELD(telemetry_interval),
    QUORVIN_FIELD(discovery_interval),
    QUORVIN_FIELD(log_level),
    QUORVIN_FIELD(update_channel),
    QUORVIN_FIELD(auto_update_enabled),
    QUORVIN_FIELD(update_check_interval_minutes),
    QUORVIN_FIELD(update_manifest_base_url),
    QUORVIN_FIELD(pending_update),
    QUORVIN_FIELD(mqtt_endpoint),
    QUORVIN_FIELD(mqtt_port),
    QUORVIN_FIELD(mqtt_cert_path),
    QUORVIN_FIELD(mqtt_key_path),
    QUORVIN_FIELD(mqtt_ca_path),
    QUORVIN_FIELD(llm_enabled),
    QUORVIN_FIELD(llm_model),
    QUORVIN_FIELD(llm_endpoint),
    QUORVIN_FIELD(llm_system_prompt),
    QUORVIN_FIELD(llm_temperature),
    QUORVIN_FIELD(llm_max_tokens),
    QUORVIN_FIELD(threshold_cpu_percent),
    QUORVIN_FIELD(threshold_memory_percent),
    QUORVIN_FIELD(threshold_disk_percent),
    QUORVIN_FIELD(offline_buffer_telemetry),
    QUORVIN_FIELD(offline_buffer_max_kib),
    QUORVIN_FIELD(mqtt_persistent_session),
    QUORVIN_FIELD(proxy_url),
}};

#undef QUORVIN_FIELD

const char* kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
      return "a text";
    case FieldKind::Boolean:
      return "true or false";
    case FieldKind::Integer:
      return "an integer";
    case FieldKind::Fractional:
      return "a number";
    case FieldKind::Object:
      return "an object or null";
  }
  return "";
}

[[noreturn]] void wrong_kind(const ConfigField& field) {
  throw ValueError("config field '" + std::string(field.name) + "' must be " +
                   kind_name(field.kind()));
}

}  // namespace

FieldKind ConfigField::kind() const {
  switch (pointer.index()) {
    case 0:
      return FieldKind::Text;
    case 1:
      return FieldKind::Boolean;
    case 2:
      return FieldKind::Integer;
    case 3:
      return FieldKind::Fractional;
    default:
      return FieldKind::Object;
  }
}

const std::array<ConfigField, 37>& config_fields() { return kFields; }

const ConfigField* find_config_field(std::string_view name) {
  for (const auto& field : kFields) {
    if (name == field.name) return &field;
  }
  return nullptr;
}

Json get_field(const QuorvinConfig& config, const ConfigField& field) {
  return std::visit([&](auto pointer) { return Json(config.*pointer); }, field.pointer);
}

void set_field(QuorvinConfig& config, const ConfigField& field, const Json& value) {
  std::visit(
      [&](auto pointer) {
        using T = std::remove_reference_t<decltype(config.*pointer)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!value.is_string()) wrong_kind(field);
          config.*pointer = value.get<std::string>();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!value.is_boolean()) wrong_kind(field);
          config.*pointer = value.get<bool>();
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          if (value.is_number_unsigned() &&
              value.get<std::uint64_t>() >
                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw ValueError("config field '" + std::string(field.name) + "' is out of range");
          }
          if (!value.is_number_integer()) wrong_kind(field);
          config.*pointer = value.get<std::int64_t>();
        } else if constexpr (std::is_same_v<T, double>) {
          if (!value.is_number()) wrong_kind(field);
          config.*pointer = value.get<double>();
        } else {
          if (!value.is_object() && !value.is_null()) wrong_kind(field);
          config.*pointer = value;
        }
      },
      field.pointer);
}

QuorvinConfig QuorvinConfig::load() {
  QuorvinConfig config;
  const auto& path = config_file();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return config;
  try {
    const Json document = parse_json(read_file(path));
    if (!document.is_object()) throw ValueError("the file does not hold a JSON object");
    for (const auto& field : kFields) {
      const auto it = document.find(field.name);
      if (it != document.end()) set_field(config, field, *it);
    }
  } catch (const ValueError& error) {
    throw ValueError("cannot load " + path.string() + ": " + error.what());
  }
  return config;
}

Json QuorvinConfig::to_json() const {
  std::lock_guard hold(lock);
  Json document = Json::object();
  for (const auto& field : kFields) document[field.name] = get_field(*this, field);
  return document;
}

std::string QuorvinConfig::to_file_text() const {
  return native_line_ends(to_indented_json(to_json()));
}

void QuorvinConfig::save() const {
  std::lock_guard hold(lock);
  make_data_dir();
  write_file_atomic(config_file(), to_file_text(), 0600);
  if (!device_id.empty()) write_file_atomic(device_id_file(), device_id, 0644);
}

std::string QuorvinConfig::ensure_device_id() {
  std::lock_guard hold(lock);
  if (!device_id.empty()) return device_id;
  device_id = stored_device_id();
  if (!device_id.empty()) return device_id;
  // No file, or an empty one, which holds no identifier: make a new one.
  device_id = new_uuid4();
  save();
  return device_id;
}

std::string stored_device_id() {
  std::error_code error;
  if (!std::filesystem::exists(device_id_file(), error)) return "";
  const std::string content = read_file(device_id_file());
  const auto first = content.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const auto last = content.find_last_not_of(" \t\r\n\f\v");
  return content.substr(first, last - first + 1);
}

std::string new_uuid4() {
  unsigned char bytes[16];
  secure_random_bytes(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace quorvin
