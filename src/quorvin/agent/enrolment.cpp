// Enrolment with the platform and provisioning of the MQTT credentials.
#include "quorvin/agent/enrolment.hpp"

#include <filesystem>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/http.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/common/version.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/platform.hpp"

namespace quorvin {

namespace {

Logger enrolment_log() { return get_logger("quorvin.agent"); }

// UTF-8 text as it is; each byte that is not valid UTF-8 becomes U+FFFD.
std::string printable_utf8(std::string_view bytes) {
  std::string out;
  for (char32_t cp : decode_utf8_lossless(bytes)) {
    // The decoder hands back an undecodable byte as 0xDC00 plus the byte, so 0xFF arrives as
    // 0xDCFF. Such a lone surrogate has no valid UTF-8 form, hence the replacement before it is
    // encoded again.
    append_utf8(out, (cp >= 0xDC80 && cp <= 0xDCFF) ? U'\uFFFD' : cp);
  }
  return out;
}

// A port that is absent or empty gives 8883, the registered port for MQTT over TLS. An integer, or
// a text that is a whole decimal number, is taken as it is; a fraction, boolean or object throws.
std::int64_t read_port(const Json& mqtt) {
  if (is_empty_member(mqtt, "port")) return 8883;
  const Json& port = mqtt["port"];
  if (port.is_number_integer()) {
    // An unsigned value above INT64_MAX would wrap in the conversion below: 18446744073709551615
    // would come out as -1.
    if (port.is_number_unsigned() &&
        port.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw ValueError("invalid MQTT port: " + to_wire_json(port));
    }
    return port.get<std::int64_t>();
  }
  if (port.is_string()) {
    const std::string text = port.get<std::string>();
    size_t used = 0;
    try {
      const long long value = std::stoll(text, &used, 10);
      // stoll stops quietly at the first character it cannot use: "8883x" gives 8883 with used = 4
      // against a size of 5, and falls through to the throw. Text without digits or out of range
      // makes stoll throw, and ends in the same ValueError.
      if (used == text.size()) return value;
    } catch (const std::exception&) {
    }
    throw ValueError("invalid literal for MQTT port: " + quoted_form(text));
  }
  throw ValueError("invalid MQTT port: " + to_wire_json(port));
}

// The result refers into `mqtt` and lives no longer than it. The key must be present, since a
// const lookup does not create it; store_mqtt_material makes sure of that with has_material.
const std::string& pem_text(const Json& mqtt, const char* key) {
  const Json& value = mqtt[key];
  if (!value.is_string()) throw ValueError(std::string("'") + key + "' is not a text");
  return value.get_ref<const std::string&>();
}

// The files of one provisioning: written one after another, and put back as they were when a
// later step fails, so a failed attempt never pairs a new endpoint with old material or leaves
// a half-replaced set.
class FileSetWriter {
 public:
  void write(const std::filesystem::path& path, const std::string& content) {
    Previous previous{path, std::nullopt};
    std::error_code error;
    if (std::filesystem::exists(path, error)) previous.content = read_file(path);
    // Noted before the file is touched, so a write that fails halfway is undone as well. If
    // reading the old content throws, nothing is noted and the file stays as it is.
    written_.push_back(std::move(previous));
    write_file_atomic(path, content, 0600);
  }
  void commit() { written_.clear(); }
  // Undoes whatever was not committed, newest first, so a path written twice ends with its oldest
  // content. Each step catches its own failure: the others still run, and no exception leaves the
  // destructor while another one is unwinding.
  ~FileSetWriter() {
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
      try {
        if (it->content) {
          write_file_atomic(it->path, *it->content, 0600);
        } else {
          std::filesystem::remove(it->path);
        }
      } catch (const std::exception& error) {
        enrolment_log()->warn("Could not restore {}: {}", it->path.string(), error.what());
      }
    }
  }

 private:
  struct Previous {
    std::filesystem::path path;
    // No value means that the file did not exist, so undoing removes it; an empty text is a file
    // that existed and was empty.
    std::optional<std::string> content;
  };
  std::vector<Previous> written_;
};

}  // namespace

bool enrol(QuorvinConfig& config, const std::function<Json()>& collect_inventory,
           const std::function<bool()>& should_stop) {
  try {
    const Json inventory = collect_inventory();
    Json body = Json::object();
    std::string url;
    {
      // Held just long enough to copy the fields: the request may block for long, and
      // store_mqtt_material takes the lock itself afterwards.
      std::lock_guard hold(config.lock);
      url = config.api_url + "/api/v1/quorvin/register";
      body["device_id"] = config.device_id;
      body["quorvin_version"] = AGENT_VERSION;
      body["install_key"] = config.install_key;
      body["company_name"] = config.company_name;
      body["contact_name"] = config.contact_name;
      body["contact_email"] = config.contact_email;
      body["contact_phone"] = config.contact_phone;
      body["company_address"] = config.company_address;
    }
    // Merged last, so an inventory entry replaces an identity field of the same name.
    for (const auto& [key, value] : inventory.items()) body[key] = value;

    HttpOptions options;
    options.headers = {{"Content-Type", "application/json"}};
    options.wait_timeout = std::chrono::seconds(15);
    // The install key goes out and the device's private key comes back: never in the clear.
    options.https_only = true;
    options.should_stop = should_stop;
    const HttpResponse response = http_post(url, to_wire_json(body), options);

    if (response.status < 200 || response.status > 299) {
      enrolment_log()->error("Registration failed (HTTP {}): {}", response.status,
                             printable_utf8(response.body));
      return false;
    }
    // A malformed answer or a failed store throws from here into the handlers below, so a 2xx
    // status alone does not make enrol return true.
    accept_enrolment_answer(config, response.body);
    return true;
  } catch (const HttpCancelledError&) {
    // Being asked to stop is not an error, so this case is caught ahead of the general handler and
    // logged as information.
    enrolment_log()->info("Registration stopped: the agent is shutting down");
    return false;
  } catch (const std::exception& error) {
    enrolment_log()->error("Registration failed: {}", error.what());
    return false;
  }
}

void accept_enrolment_answer(QuorvinConfig& config, const std::string& body) {
  const Json answer = parse_json(body);
  if (!answer.is_object()) throw ValueError("registration answer is not a JSON object");
  const auto message = answer.find("message");
  // Logged before anything is stored, so this line can be followed by enrol's "Registration
  // failed".
  enrolment_log()->info("Registration successful: {}",
                        message == answer.end() ? std::string("OK") : text_of(*message));
  // Without an `mqtt` member the empty object still goes through the store: the endpoint stays as
  // it was, the port becomes 8883 and the configuration is saved.
  Json mqtt_material = Json::object();
  if (!is_empty_member(answer, "mqtt")) mqtt_material = answer["mqtt"];
  store_mqtt_material(config, mqtt_material);
}

void store_mqtt_material(QuorvinConfig& config, const Json& mqtt_material) {
  if (!mqtt_material.is_object())
    throw ValueError("'mqtt' in the registration answer is not an object");
  const std::string endpoint = is_empty_member(mqtt_material, "endpoint")
                                   ? std::string()
                                   : text_of(mqtt_material["endpoint"]);
  // Read before the lock and before any change, so a bad port throws with nothing to undo.
  const std::int64_t port = read_port(mqtt_material);
  // The three texts count as one set: if one is missing or empty, none is written and the present
  // certificate paths stay.
  const bool has_material = !is_empty_member(mqtt_material, "client_cert") &&
                            !is_empty_member(mqtt_material, "private_key") &&
                            !is_empty_member(mqtt_material, "ca_cert");

  std::lock_guard hold(config.lock);
  const QuorvinConfig before = config;
  // Tells the handler below whether config.json may already have been replaced and has to be
  // written again.
  bool saving = false;
  try {
    if (!endpoint.empty()) config.mqtt_endpoint = endpoint;
    config.mqtt_port = port;
    if (!has_material) {
      saving = true;
      config.save();
      enrolment_log()->info("MQTT endpoint set to {} (no new cert material in response)",
                            endpoint.empty() ? "<unset>" : endpoint);
      return;
    }

    const std::filesystem::path folder = data_dir() / "mqtt";
    make_dirs(folder, 0700);
    try {
      set_mode(folder, 0700);
    } catch (const std::exception& error) {
      // Not fatal, because each file is itself written with mode 0600.
      enrolment_log()->warn("Could not chmod {}: {}", folder.string(), error.what());
    }
    const auto cert = folder / "client.crt";
    const auto key = folder / "client.key";
    const auto ca = folder / "ca.pem";
    // Declared inside the try block, so on a failure its destructor puts the files back before the
    // handler restores the record. If `ca_cert` turns out to be a number, the certificate and key
    // already written are undone this way.
    FileSetWriter files;
    files.write(cert, native_line_ends(pem_text(mqtt_material, "client_cert")));
    files.write(key, native_line_ends(pem_text(mqtt_material, "private_key")));
    files.write(ca, native_line_ends(pem_text(mqtt_material, "ca_cert")));
    config.mqtt_cert_path = cert.string();
    config.mqtt_key_path = key.string();
    config.mqtt_ca_path = ca.string();
    saving = true;
    config.save();
    // Must follow the save: until the configuration is stored, the old files may still be needed.
    files.commit();
    enrolment_log()->info("MQTT cert material written to {}", folder.string());
  } catch (...) {
    // Put the record back as it was; the file set restores itself. A save that failed on
    // device_id has already replaced config.json: write the record back there too, so the file
    // never pairs the new endpoint with the old material.
    for (const auto& field : config_fields()) set_field(config, field, get_field(before, field));
    if (saving) {
      try {
        config.save();
      } catch (const std::exception& error) {
        // Logged and not thrown, so that the caller gets the original failure from the rethrow
        // below.
        enrolment_log()->warn("Could not restore {}: {}", config_file().string(), error.what());
      }
    }
    throw;
  }
}

}  // namespace quorvin
