#pragma once
// The one configuration record and its file, config.json, in the data folder.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "quorvin/common/json_util.hpp"
#include "quorvin/common/version.hpp"
#include "quorvin/config/paths.hpp"

namespace quorvin {

// Defaults that point at the platform's public services.
inline constexpr const char* DEFAULT_API_URL = "https://api.orlimo.io";
inline constexpr const char* DEFAULT_MQTT_BROKER = "mqtt://mqtt.orlimo.io:8883";
inline constexpr const char* DEFAULT_UPDATE_MANIFEST_BASE_URL =
    "https://get.orlimo.io/downloads/quorvin";

// The configuration lock: re-entrant, so a part that holds it may call save().
// Copying a record gives the copy a lock of its own.
class ConfigLock {
 public:
  ConfigLock() = default;
  ConfigLock(const ConfigLock&) {}
  ConfigLock& operator=(const ConfigLock&) { return *this; }
  void lock() const { mutex_.lock(); }
  void unlock() const { mutex_.unlock(); }
  bool try_lock() const { return mutex_.try_lock(); }

 private:
  mutable std::recursive_mutex mutex_;
};

struct QuorvinConfig {
  std::string device_id;
  std::string api_url = DEFAULT_API_URL;
  // Reserved: stored and written back as the file has them, read by nothing (the session's
  // broker is mqtt_endpoint and mqtt_port, and it always uses mutual TLS). No patch changes
  // mqtt_broker.
  std::string mqtt_broker = DEFAULT_MQTT_BROKER;
  bool mqtt_use_tls = true;  // reserved, as mqtt_broker
  std::string install_key;
  std::string company_name;
  std::string contact_name;
  std::string contact_email;
  std::string contact_phone;
  std::string company_address;
  std::int64_t heartbeat_interval = 60;
  std::int64_t telemetry_interval = 300;
  std::int64_t discovery_interval = 3600;
  std::string log_level = "INFO";
  std::string update_channel = "stable";
  bool auto_update_enabled = true;
  std::int64_t update_check_interval_minutes = 360;
  std::string update_manifest_base_url = DEFAULT_UPDATE_MANIFEST_BASE_URL;
  Json pending_update = nullptr;  // null or the map form of a staged update
  std::string mqtt_endpoint;
  std::int64_t mqtt_port = 8883;
  std::string mqtt_cert_path;
  std::string mqtt_key_path;
  std::string mqtt_ca_path;
  bool llm_enabled = false;
  std::string llm_model = "claude-haiku-4-5";
  std::string llm_endpoint;
  std::string llm_system_prompt;
  double llm_temperature = 0.2;
  std::int64_t llm_max_tokens = 512;
  std::int64_t threshold_cpu_percent = 90;
  std::int64_t threshold_memory_percent = 95;
  std::int64_t threshold_disk_percent = 95;
  // Whether telemetry and discovery reports are kept while the broker is unreachable (events
  // always are), and how many KiB of them at most.
  bool offline_buffer_telemetry = false;
  std::int64_t offline_buffer_max_kib = 4096;
  // The MQTT session is not clean: the broker keeps the subscription and the commands sent
  // while the device is away, and the agent drops a command it already handled and refuses one
  // older than an hour. For brokers whose queues live on one node; set by the operator only.
  bool mqtt_persistent_session = false;
  // The proxy both the HTTPS requests and the MQTT session go through: http://host:port (a
  // CONNECT tunnel) or socks5://host:port, credentials allowed in the URL; empty: the
  // environment's or the system's (common/proxy.hpp). Never changed by CONFIG_UPDATE.
  std::string proxy_url;

  // Guards every field while the agent runs; hold it across a change of several fields and
  // the save that follows.
  ConfigLock lock;

  // Reads CONFIG_FILE; all defaults when it does not exist. Throws ValueError when the file
  // does not parse, is not an object or holds a member of the wrong kind; FileSystemError
  // when it cannot be read.
  static QuorvinConfig load();

  // Writes CONFIG_FILE (mode 0600) and, when device_id is set, DEVICE_ID_FILE, each replaced
  // atomically. Takes the lock. Throws FileSystemError.
  void save() const;

  // Returns device_id, taking it from DEVICE_ID_FILE or creating a new UUID (and saving) when
  // it is empty. Takes the lock.
  std::string ensure_device_id();

  // The record as config.json holds it, members in field order.
  Json to_json() const;

  // The config.json text, exactly as save() writes it.
  std::string to_file_text() const;
};

// The kind of a field; also the kind a remote patch must convert its value to.
enum class FieldKind { Text, Boolean, Integer, Fractional, Object };

using FieldPointer =
    std::variant<std::string QuorvinConfig::*, bool QuorvinConfig::*, std::int64_t QuorvinConfig::*,
                 double QuorvinConfig::*, Json QuorvinConfig::*>;

struct ConfigField {
  const char* name;
  FieldPointer pointer;
  FieldKind kind() const;
};

// The 36 fields in declaration order, which is also the member order of config.json.
const std::array<ConfigField, 37>& config_fields();

// The field of that name, or nullptr.
const ConfigField* find_config_field(std::string_view name);

// Reads one field as JSON.
Json get_field(const QuorvinConfig& config, const ConfigField& field);

// Sets one field from JSON of its kind (a whole number is accepted for a fractional field).
// Throws ValueError naming the field and the kind it needs.
void set_field(QuorvinConfig& config, const ConfigField& field, const Json& value);

// A new random version-4 UUID in canonical lower-case form.
std::string new_uuid4();

// The identifier DEVICE_ID_FILE holds, without surrounding white space; empty when the file is
// missing or blank. Throws FileSystemError when it exists but cannot be read.
std::string stored_device_id();

}  // namespace quorvin
