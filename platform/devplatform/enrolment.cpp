/*
 * Answers device registrations: the JSON body is parsed, the install key compared and the device
 * id checked before the registry's lock is taken and the device's record read, updated and saved.
 * A first registration also has a certificate issued and returns it with its private key and the
 * CA certificate; later ones get just the broker address. The lock spans the lookup and the save,
 * so two simultaneous first registrations of one device cannot both find it unknown.
 */
#include "devplatform/enrolment.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <ctime>

#include "devplatform/log.hpp"
#include "devplatform/releases.hpp"
#include "quorvin/common/errors.hpp"
#include "quorvin/os/files.hpp"

namespace orlimo::devplatform {

namespace {

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

HttpAnswer error(int status, const std::string& message) {
  return {status, quorvin::Json{{"error", message}}};
}

// A missing member and one that is not a string both give empty text, which same_secret and the
// device id check then turn down.
std::string text_member(const quorvin::Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty expected key matches nothing. Lengths are compared first because CRYPTO_memcmp reads
// the same number of bytes from both; its time does not depend on where they differ.
bool same_secret(const std::string& given, const std::string& expected) {
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

Enrolment::Enrolment(StateLayout state, const CertificateAuthority& ca, DeviceRegistry& registry,
                     std::string endpoint, int mqtt_port)
    : state_(std::move(state)),
      ca_(ca),
      registry_(registry),
      endpoint_(std::move(endpoint)),
      mqtt_port_(mqtt_port) {}

HttpAnswer Enrolment::register_device(const std::string& request_body) {
  quorvin::Json request;
  try {
    request = quorvin::parse_json(request_body);
  } catch (const quorvin::ValueError&) {
    return error(400, "request body is not JSON");
  }
  if (!request.is_object()) return error(400, "request body is not a JSON object");

  std::string install_key;
  try {
    install_key = read_install_key(state_);
  } catch (const std::exception&) {
    return error(503, "the platform has no install key configured");
  }
  if (!same_secret(text_member(request, "install_key"), install_key)) {
    return error(403, "invalid install key");
  }
  const std::string device_id = text_member(request, "device_id");
  if (!is_safe_name(device_id)) {
    return error(400, "device_id must be 1 to 128 characters of A-Z, a-z, 0-9, '.', '_', '-'");
  }

  std::lock_guard hold(registry_.mutex());
  std::optional<quorvin::Json> known = registry_.device(device_id);
  const bool first = !known;
  quorvin::Json record = known.value_or(quorvin::Json::object());
  const std::string now = utc_now();
  if (first) {
    record["device_id"] = device_id;
    record["enrolled_at"] = now;
  }
  record["last_registration_at"] = now;
  // Counts from 0 when the member is absent, so a first registration stores 1 and the next 2.
  record["registrations"] = record.value("registrations", 0) + 1;
  // What the device tells about itself; the install key is never kept.
  for (const char* key : {"quorvin_version", "hostname", "platform", "os_version", "company_name",
                          "contact_name", "contact_email"}) {
    if (request.contains(key)) record[key] = request[key];
  }

  quorvin::Json mqtt = {{"endpoint", endpoint_}, {"port", mqtt_port_}};
  // The certificate is issued before the record is saved: if this throws, save_device below is not
  // reached and no certificate is noted for a device that never got its answer.
  if (first) {
    const IssuedCert issued = registry_.issue(device_id, "register");
    record["certificate"] = issued.cert_pem;
    mqtt["client_cert"] = issued.cert_pem;
    mqtt["private_key"] = issued.key_pem;  // handed over, never stored here
    mqtt["ca_cert"] = ca_.cert_pem();
  }
  registry_.save_device(device_id, record);
  log_line("Device " + device_id +
           (first ? " enrolled: client certificate issued" : " registered again"));

  quorvin::Json answer = quorvin::Json::object();
  answer["message"] =
      first ? "Device " + device_id + " enrolled" : "Device " + device_id + " already enrolled";
  answer["mqtt"] = mqtt;
  return {200, answer};
}

}  // namespace orlimo::devplatform
