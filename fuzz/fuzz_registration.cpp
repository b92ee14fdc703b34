// The body of a successful registration answer, taken by the agent in a private data folder
// that already holds a record and an earlier set of MQTT certificates. Checks: only the
// agent's own error kinds escape; a refused answer leaves the record, config.json and the
// certificate files exactly as they were; an accepted one stores the port and endpoint, writes
// each PEM text unchanged to an owner-only file that the record names, and saves a config.json
// that loads back to the record in memory.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "fuzz_support.hpp"
#include "quorvin/agent/agent.hpp"
#include "quorvin/common/errors.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/os/files.hpp"

namespace quorvin::fuzz {
namespace {

using Snapshot = std::map<std::string, std::string>;

// Every file under the data folder with its bytes.
Snapshot snapshot() {
  Snapshot files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(private_data_dir())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().string()] = bytes.str();
  }
  return files;
}

struct Harness {
  QuorvinConfig baseline;
  QuorvinConfig config;
  std::unique_ptr<QuorvinAgent> agent;

  Harness() {
    quiet_logging();
    const auto mqtt = private_data_dir() / "mqtt";
    baseline.device_id = "dev-1";
    baseline.mqtt_endpoint = "old.example";
    baseline.mqtt_port = 1883;
    baseline.mqtt_cert_path = (mqtt / "client.crt").string();
    baseline.mqtt_key_path = (mqtt / "client.key").string();
    baseline.mqtt_ca_path = (mqtt / "ca.pem").string();
    config = baseline;
    AgentSeams seams;
    seams.collect_system_info = [] { return Json::object(); };
    agent = std::make_unique<QuorvinAgent>(config, seams);
  }

  // The same starting point for every input: the record saved, the old material in place.
  void reset() {
    empty_folder(private_data_dir());
    for (const auto& field : config_fields()) set_field(config, field, get_field(baseline, field));
    config.save();
    const auto mqtt = private_data_dir() / "mqtt";
    make_dirs(mqtt, 0700);
    write_file_atomic(mqtt / "client.crt", "OLD CERT\n", 0600);
    write_file_atomic(mqtt / "client.key", "OLD KEY\n", 0600);
    write_file_atomic(mqtt / "ca.pem", "OLD CA\n", 0600);
  }
};

Harness& harness() {
  static Harness instance;
  return instance;
}

void check_accepted(const Json& answer) {
  auto& h = harness();
  check(h.agent->is_registered(), "an accepted answer did not register the agent");
  const Json mqtt = answer.is_object() && answer.contains("mqtt") && !is_empty_value(answer["mqtt"])
                        ? answer["mqtt"]
                        : Json::object();
  check(mqtt.is_object(), "an answer whose mqtt is not an object was accepted");
  if (!is_empty_member(mqtt, "endpoint")) {
    check(h.config.mqtt_endpoint == text_of(mqtt["endpoint"]), "the endpoint was not stored");
  } else {
    check(h.config.mqtt_endpoint == h.baseline.mqtt_endpoint, "an absent endpoint changed it");
  }
  if (is_empty_member(mqtt, "port")) {
    check(h.config.mqtt_port == 8883, "an absent port did not give 8883");
  }
  const bool material = !is_empty_member(mqtt, "client_cert") &&
                        !is_empty_member(mqtt, "private_key") && !is_empty_member(mqtt, "ca_cert");
  if (material) {
    const std::pair<const char*, const std::string*> files[] = {
        {"client_cert", &h.config.mqtt_cert_path},
        {"private_key", &h.config.mqtt_key_path},
        {"ca_cert", &h.config.mqtt_ca_path}};
    for (const auto& [member, path] : files) {
      check(mqtt[member].is_string(), "a PEM that is not a text was accepted");
      check(read_file(*path) == mqtt[member].get<std::string>(), "a PEM was not stored as sent");
      struct stat info {};
      check(::stat(path->c_str(), &info) == 0 && (info.st_mode & 0777) == 0600,
            "a PEM file is not owner-only");
    }
  }
  check(QuorvinConfig::load().to_json() == h.config.to_json(),
        "config.json does not hold the record in memory");
}

}  // namespace
}  // namespace quorvin::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvin::fuzz::harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvin;
  using namespace quorvin::fuzz;
  auto& h = harness();
  h.reset();
  const Snapshot before = snapshot();
  const Json record_before = h.config.to_json();
  const std::string body(as_text(data, size));
  bool accepted = false;
  try {
    h.agent->accept_enrolment_answer_for_testing(body);
    accepted = true;
  } catch (const ValueError&) {
  } catch (const FileSystemError&) {
  } catch (const RuntimeError&) {
  } catch (...) {
    violated("the registration answer raised an undocumented error");
  }
  if (!accepted) {
    check(h.config.to_json() == record_before, "a refused answer changed the record");
    check(snapshot() == before, "a refused answer changed the files");
    return 0;
  }
  Json answer;
  check(parse_input(body, answer), "an answer that is not JSON was accepted");
  check_accepted(answer);
  return 0;
}
