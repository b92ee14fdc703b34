// A small program that performs one of the agent's file writes, so that the crash-safety checks
// can kill it or make its system calls fail from the outside (kill -9, strace injection) and
// then look at what is left on disk.
//
//   crash_helper loop DATA_DIR             saves the configuration over and over; before each
//                                          save it writes the save's number and a line feed
//   crash_helper save DATA_DIR             one save, heartbeat_interval raised by one
//   crash_helper device-id DATA_DIR        ensure_device_id on a record without an identifier
//   crash_helper pem DATA_DIR DIR          provisioning with DIR/{client.crt,client.key,ca.pem}
//                                          and the endpoint "new.example"
//   crash_helper stage DATA_DIR URL SHA256 CA_FILE
//                                          stages the artefact at URL into DATA_DIR/updates
//   crash_helper swap DATA_DIR INSTALL     the swap at start, with INSTALL as the executable
//   crash_helper pair DATA_DIR DIR         a start's completion of an interrupted switch, then
//                                          the renewed pair DIR/{client.crt,client.key}
//                                          installed at DATA_DIR/mqtt/{client.crt,client.key}
//   crash_helper pair-start DATA_DIR       a start's completion alone ("OK none", "OK completed",
//                                          "OK discarded")
//   crash_helper start DATA_DIR INSTALL VERSION
//                                          the start's update steps (swap, trial, rollback) as
//                                          the build of VERSION takes them
//
// Every mode but loop ends with one line on standard output, "OK detail" (status 0) or
// "ERROR text" (status 1), written only after the operation, so that a system call failed on
// purpose during the operation is never one of the program's own report.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "quorvin/agent/agent.hpp"
#include "quorvin/common/trust.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/identity/pair_store.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/update/swap.hpp"
#include "quorvin/update/trial.hpp"
#include "quorvin/update/updater.hpp"

namespace {

using quorvin::Json;
using quorvin::QuorvinConfig;

// The record of save number k of the loop: it differs from its neighbours in two fields, and
// its text is long enough (a few KiB) that a save takes several writes' worth of time.
void loop_record(QuorvinConfig& config, long k) {
  config.heartbeat_interval = k;
  config.company_name = "save " + std::to_string(k) + " " + std::string(4096, 'x');
}

void write_all(const std::string& text) {
  const char* cursor = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(1, cursor, left);
    if (written <= 0) return;
    cursor += written;
    left -= static_cast<size_t>(written);
  }
}

int run(int argc, char** argv) {
  const std::string mode = argv[1];
  quorvin::set_data_dir_for_testing(argv[2]);
  QuorvinConfig config = QuorvinConfig::load();

  if (mode == "loop") {
    for (long k = config.heartbeat_interval + 1;; ++k) {
      write_all(std::to_string(k) + "\n");
      loop_record(config, k);
      config.save();
    }
  }
  if (mode == "save") {
    config.heartbeat_interval = config.heartbeat_interval + 1;
    config.save();
    write_all("OK " + std::to_string(config.heartbeat_interval) + "\n");
    return 0;
  }
  if (mode == "device-id") {
    const std::string id = config.ensure_device_id();
    write_all("OK " + id + "\n");
    return 0;
  }
  if (mode == "pem" && argc == 4) {
    const std::filesystem::path dir = argv[3];
    Json material = Json::object({{"endpoint", "new.example"},
                                  {"port", 8884},
                                  {"client_cert", quorvin::read_file(dir / "client.crt")},
                                  {"private_key", quorvin::read_file(dir / "client.key")},
                                  {"ca_cert", quorvin::read_file(dir / "ca.pem")}});
    quorvin::QuorvinAgent agent(config);
    agent._persist_mqtt_material(material);
    write_all("OK\n");
    return 0;
  }
  if ((mode == "pair" && argc == 4) || mode == "pair-start") {
    const auto cert = quorvin::data_dir() / "mqtt" / "client.crt";
    const auto key = quorvin::data_dir() / "mqtt" / "client.key";
    const auto outcome = quorvin::identity::complete_pair_switch(cert, key);
    if (mode == "pair-start") {
      using quorvin::identity::SwitchOutcome;
      write_all(std::string("OK ") +
                (outcome == SwitchOutcome::none        ? "none"
                 : outcome == SwitchOutcome::completed ? "completed"
                                                       : "discarded") +
                "\n");
      return 0;
    }
    const std::filesystem::path dir = argv[3];
    quorvin::identity::install_pair(cert, key, quorvin::read_file(dir / "client.crt"),
                                    quorvin::read_file(dir / "client.key"));
    write_all("OK\n");
    return 0;
  }
  if (mode == "stage" && argc == 7) {
    quorvin::set_test_trust_anchor(argv[5]);
    const quorvin::Updater updater("0.2.1", "https://127.0.0.1:1/downloads/quorvin", "stable", true,
                                   quorvin::data_dir() / "updates");
    const Json artifact =
        Json::object({{"url", argv[3]}, {"sha256", argv[4]}, {"size_bytes", std::stoull(argv[6])}});
    const quorvin::UpdateDecision decision(quorvin::UpdateAction::UPDATE, "0.2.1", "0.3.0",
                                           artifact, "pushed by platform operator");
    const quorvin::PendingUpdate pending = updater.apply(decision);
    write_all("OK " + pending.artifact_path + "\n");
    return 0;
  }
  if (mode == "swap" && argc == 4) {
    quorvin::set_executable_path_for_testing(std::filesystem::path(argv[3]));
    const auto version = quorvin::resume_pending_update(config);
    write_all("OK " + version.value_or("(nothing pending)") + "\n");
    return 0;
  }
  if (mode == "start" && argc == 5) {
    quorvin::set_executable_path_for_testing(std::filesystem::path(argv[3]));
    const auto outcome = quorvin::begin_update_start(config, argv[4], quorvin::TRIAL_DEFAULT_BOUND,
                                                     static_cast<std::int64_t>(std::time(nullptr)));
    write_all(std::string("OK ") + (outcome.hand_over ? "hand over" : "run") + "\n");
    return 0;
  }
  write_all("ERROR unknown mode or arguments\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: crash_helper MODE DATA_DIR [ARGS...]\n");
    return 2;
  }
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    write_all(std::string("ERROR ") + error.what() + "\n");
    return 1;
  }
}
