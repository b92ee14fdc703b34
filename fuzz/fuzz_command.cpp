// Inbound command bytes, as the broker hands them to the session, through the session's
// message handling and the agent's dispatcher. Publishes are recorded, not sent; `shutdown` is
// a fake; the process has no network. Checks: nothing escapes the message path, and each
// command gets at most one outcome (an optional IN_PROGRESS, then at most one SUCCESS or
// FAILED), every result naming that command's id and type, and at most one PONG.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "quorvin/agent/agent.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/os/process.hpp"

namespace quorvin::fuzz {
namespace {

struct Published {
  std::string type;
  Json payload;
};

struct Harness {
  QuorvinConfig baseline;
  QuorvinConfig config;
  std::unique_ptr<QuorvinAgent> agent;
  std::vector<Published> published;

  Harness() {
    require_isolated_network();
    quiet_logging();
    const auto& dir = private_data_dir();

    // The only `shutdown` this process can find does nothing.
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    {
      std::ofstream fake(bin / "shutdown");
      fake << "#!/bin/sh\nexit 0\n";
    }
    std::filesystem::permissions(bin / "shutdown", std::filesystem::perms::owner_all);
    ::setenv("PATH", bin.c_str(), 1);
    check(find_program("shutdown") == bin / "shutdown", "the fake shutdown is not the one found");

    baseline.device_id = "dev-1";
    baseline.mqtt_endpoint = "127.0.0.1";
    baseline.mqtt_port = 9;
    baseline.update_manifest_base_url = "https://127.0.0.1:9/downloads/quorvin";
    config = baseline;
    AgentSeams seams;
    seams.now = [] { return 0.0; };
    seams.sleep = [](double) {};
    seams.collect_system_info = [] { return Json::object(); };
    seams.collect_metrics = [] { return Json::object(); };
    seams.discover_devices = [] { return Json::array(); };
    agent = std::make_unique<QuorvinAgent>(config, seams);
    agent->mqtt_client().set_publish_recorder_for_testing(
        [this](const std::string& type, const Json& payload) {
          published.push_back({type, payload});
        });
  }

  // Every input starts from the same record and an empty data folder.
  void reset() {
    std::lock_guard hold(config.lock);
    for (const auto& field : config_fields()) set_field(config, field, get_field(baseline, field));
    empty_folder(private_data_dir() / "updates");
    published.clear();
  }
};

Harness& harness() {
  static Harness* instance = new Harness();  // never destroyed: detached reapers may remain
  return *instance;
}

// A member of an object, or null when it has none.
Json member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() ? *it : Json();
}

void check_outcome(const Json& command) {
  const auto& published = harness().published;
  Json command_id = nullptr;
  std::string type;
  if (command.is_object()) {
    if (!is_empty_member(command, "command_id")) {
      command_id = command["command_id"];
    } else if (command.contains("payload") && command["payload"].is_object() &&
               command["payload"].contains("command_id")) {
      command_id = command["payload"]["command_id"];
    }
    if (command.contains("type") && command["type"].is_string()) {
      type = command["type"].get<std::string>();
      for (auto& c : type) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
  }
  int pongs = 0, in_progress = 0, final_results = 0;
  for (const auto& message : published) {
    if (message.type == "PONG") {
      ++pongs;
      check(type == "PING", "PONG for a command that is not PING");
      continue;
    }
    check(message.type == "EVENT", "a publish that is neither an event nor PONG");
    const Json& payload = message.payload;
    check(payload.is_object() && payload.contains("event_type"), "an event without event_type");
    if (member(payload, "event_type") != "COMMAND_RESULT") continue;
    check(!is_empty_value(command_id), "a result for a command without command_id");
    check(member(payload, "command_id") == command_id, "a result naming another command_id");
    check(member(payload, "command") == type, "a result naming another command type");
    const Json status = member(payload, "status");
    check(final_results == 0, "a result after the command's final result");
    if (status == "IN_PROGRESS") {
      ++in_progress;
    } else {
      check(status == "SUCCESS" || status == "FAILED", "a result with an unknown status");
      ++final_results;
    }
  }
  check(pongs <= 1, "more than one PONG for one command");
  check(in_progress <= 1, "more than one IN_PROGRESS for one command");
  check(in_progress == 0 || final_results == 1, "IN_PROGRESS without a final result");
}

}  // namespace
}  // namespace quorvin::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvin::fuzz::harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvin::fuzz;
  auto& h = harness();
  h.reset();
  const std::string bytes(as_text(data, size));
  try {
    h.agent->mqtt_client().deliver_for_testing(bytes);
  } catch (...) {
    violated("an exception escaped the message path");
  }
  quorvin::Json command;
  if (!parse_input(bytes, command)) {
    check(h.published.empty(), "a publish for bytes that are not a command");
    return 0;
  }
  check_outcome(command);
  return 0;
}
