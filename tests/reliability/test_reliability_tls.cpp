// The agent talks to nobody it cannot verify: every impostor or unusable credential on its TLS
// channels (the MQTT session, and the HTTPS calls of enrolment, manifest and artefact) is
// refused, the refusal is logged with its reason, no session comes up and no command or update
// is carried out. Each matrix prints its figures on a line starting "[figure]".
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "quorvin/agent/agent.hpp"
#include "quorvin/common/trust.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/mqtt/session.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/update/updater.hpp"
#include "support/broker.hpp"
#include "support/expected.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Broker;
using test_support::BrokerOptions;
using test_support::HttpsServer;
using test_support::LogCapture;
using test_support::MqttPeer;
using test_support::quiet_seams;
using test_support::Reply;
using test_support::TempDir;
using test_support::TestPki;

const std::string kDevice = "dev-1";
const std::string kPrefix = "orlimo/quorvin/dev-1/";

// How many captured lines contain `fragment`.
int count_lines(const LogCapture& logs, const std::string& fragment) {
  int count = 0;
  for (const auto& line : logs.lines()) count += line.find(fragment) != std::string::npos;
  return count;
}

// Waits until more than `count` captured lines contain `fragment`.
bool wait_more(const LogCapture& logs, const std::string& fragment, int count,
               std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_lines(logs, fragment) > count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Every file below `dir`, for a report.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code error;
  if (!fs::exists(dir, error)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) found.push_back(entry.path().string());
  }
  return found;
}

// One way the MQTT session must not come up.
struct MqttRefusal {
  const char* name;
  std::string broker_cert = "server";  // the broker shows <broker_cert>.pem
  std::string cert = "client.pem";     // the agent's client certificate ("" for none)
  std::string key = "client.key";
  std::string reason;    // fragment of the logged refusal
  bool attempts = true;  // the agent tries to connect (and keeps trying)
};

TEST(TlsRefusal, MqttSessionNeverComesUpAndNoCommandIsCarriedOut) {
  TestPki pki("dev-1");
  test_support::TempDataDir data;
  TempDir install;
  test_support::spit(install / "quorvin", "build\n");
  set_executable_path_for_testing(install / "quorvin");
  AgentSeams seams = quiet_seams();
  seams.mqtt.retry_first = 100ms;
  seams.mqtt.retry_cap = 400ms;

  const std::string verify_failed = "MQTT connection failed: certificate verify failed: ";
  const std::vector<MqttRefusal> cases = {
      {.name = "broker certificate from an unknown CA",
       .broker_cert = "other-server",
       .reason = verify_failed + "unable to get local issuer certificate"},
      {.name = "broker certificate from a fake root with the test CA's name",
       .broker_cert = "fake-server",
       .reason = verify_failed + "unable to get local issuer certificate"},
      {.name = "broker certificate for another host name",
       .broker_cert = "wronghost",
       .reason = verify_failed + "hostname mismatch"},
      {.name = "expired broker certificate",
       .broker_cert = "expired-server",
       .reason = verify_failed + "certificate has expired"},
      {.name = "broker certificate not yet valid",
       .broker_cert = "future-server",
       .reason = verify_failed + "certificate is not yet valid"},
      {.name = "client key that does not match its certificate",
       .key = "stray.key",
       .reason = "Failed to build SSL context for MQTT: private key ",
       .attempts = false},
      {.name = "no client certificate",
       .cert = "",
       .reason = "MQTT certificate paths are not populated",
       .attempts = false},
      {.name = "client certificate the broker does not accept",
       .cert = "other-client.pem",
       .key = "other-client.key",
       .reason = "MQTT connection failed: TLS alert from the broker: unknown CA"},
  };

  int sessions = 0, commands = 0, refused_attempts = 0, pings = 0, logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs{"DEBUG"};
    BrokerOptions options;
    options.server_cert = c.broker_cert + ".pem";
    options.server_key = c.broker_cert + ".key";
    Broker broker(pki, options);
    // The platform's side, on whatever broker this is.
    MqttPeer platform(pki, broker.port(), "platform", "client.pem", "client.key",
                      /*check_broker=*/false);
    platform.subscribe_device(kDevice);

    QuorvinConfig config;
    config.device_id = kDevice;
    config.mqtt_endpoint = "localhost";
    config.mqtt_port = broker.port();
    config.mqtt_cert_path = c.cert.empty() ? "" : (pki / c.cert).string();
    config.mqtt_key_path = (pki / c.key).string();
    config.mqtt_ca_path = (pki / "ca.pem").string();
    config.api_url = "https://127.0.0.1:1";  // nothing listens: enrolment fails at once
    QuorvinAgent agent(config, seams);
    agent.mqtt_client().connect();
    ASSERT_TRUE(logs.wait_for(c.reason, 20000)) << broker.log();
    logged += 1;

    // PINGs sent while the agent keeps trying: each is followed by at least one more refused
    // attempt, so it would have been seen by any session that came up in between.
    for (int i = 0; i < 3; ++i) {
      const int before = count_lines(logs, "MQTT connection failed");
      platform.send_command(
          kDevice, R"({"type": "PING", "request_id": "p)" + std::to_string(++pings) + R"("})");
      if (c.attempts) {
        ASSERT_TRUE(wait_more(logs, "MQTT connection failed", before)) << broker.log();
      } else {
        std::this_thread::sleep_for(300ms);
      }
    }
    agent.mqtt_client().disconnect();

    const int attempts = count_lines(logs, "MQTT connection failed");
    refused_attempts += attempts;
    EXPECT_EQ(attempts > 0, c.attempts);
    const int accepted = broker.log_count(" as " + kDevice + " ");
    sessions += accepted + count_lines(logs, "Connected to MQTT broker");
    commands += count_lines(logs, "Received command") +
                static_cast<int>(platform.messages_on(kPrefix + "pong").size());
    EXPECT_EQ(accepted, 0) << broker.log();
    EXPECT_FALSE(logs.contains("Connected to MQTT broker"));
    EXPECT_FALSE(logs.contains("Subscribed to"));
    EXPECT_FALSE(logs.contains("Received command"));
    EXPECT_TRUE(platform.messages_on(kPrefix + "pong").empty());
    // The PINGs themselves went through the broker.
    EXPECT_EQ(platform.messages_on(kPrefix + "commands").size(), 3u);
    if (!c.attempts) {
      EXPECT_EQ(broker.log_count("New connection from"), 1) << broker.log();  // the platform
    }
  }
  set_executable_path_for_testing(std::nullopt);
  std::cout << "[figure] MQTT refusal matrix: " << cases.size() << " cases, " << logged
            << " refusals logged with their reason, " << refused_attempts
            << " connection attempts refused, " << pings << " PINGs sent, " << sessions
            << " sessions, " << commands << " commands executed\n";
  EXPECT_EQ(sessions, 0);
  EXPECT_EQ(commands, 0);
}

// One impostor or unusable server on the HTTPS channels.
struct HttpsRefusal {
  const char* name;
  std::string server_cert;
  // Fragments of the logged failure, any one of them.
  std::vector<std::string> reasons;
  bool requires_client_cert = false;
};

TEST(TlsRefusal, HttpsCallsNeverReachAnImpostor) {
  const fs::path pki = test_support::test_pki_dir();
  test_support::TempDataDir data;
  TempDir install;
  test_support::spit(install / "quorvin", "build\n");
  set_executable_path_for_testing(install / "quorvin");
  set_test_trust_anchor(pki / "ca.pem");
  const std::string problem = "SSL certificate problem: ";
  const std::vector<HttpsRefusal> cases = {
      {"server certificate from an unknown CA",
       "other-server",
       {problem + "unable to get local issuer certificate"}},
      {"server certificate from a fake root with the test CA's name",
       "fake-server",
       {problem + "unable to get local issuer certificate"}},
      {"server certificate for another host name",
       "wronghost",
       {"no alternative certificate subject name matches target host name 'localhost'"}},
      {"expired server certificate", "expired-server", {problem + "certificate has expired"}},
      {"server certificate not yet valid",
       "future-server",
       {problem + "certificate is not yet valid"}},
      // The agent's HTTPS calls present no client certificate: a server that insists gets none.
      // When the server drops the connection right after its alert, the HTTPS client reports
      // the dropped connection it noticed first instead of the alert: on connecting, on sending
      // the request, or on reading the answer.
      {"server that requires a client certificate",
       "server",
       {"alert certificate required", "getpeername() failed with errno 107",
        "Send failure: Broken pipe", "Recv failure: Connection reset by peer"},
       true},
  };
  // The genuine download host, for the artefact channel's manifest.
  HttpsServer genuine(pki / "server.pem", pki / "server.key");

  const std::string version = "99.0.0";
  const std::string manifest_path = "/downloads/quorvin/stable/manifest.json";
  int runs = 0, requests = 0, completed = 0, logged = 0;
  for (const auto& c : cases) {
    HttpsServer impostor(pki / (c.server_cert + ".pem"), pki / (c.server_cert + ".key"),
                         c.requires_client_cert ? pki / "ca.pem" : fs::path());
    Reply artefact;
    artefact.generated_size = 1000;
    impostor.serve("/artifacts/quorvin-" + version, artefact);
    const Json entry = {{"url", impostor.url("/artifacts/quorvin-" + version)},
                        {"sha256", HttpsServer::generated_sha256(1000)},
                        {"size_bytes", 1000}};
    const std::string manifest =
        to_wire_json(Json{{"latest", version}, {"artifacts", {{current_platform_key(), entry}}}});
    impostor.serve(manifest_path, Reply::json(manifest));
    genuine.serve(manifest_path, Reply::json(manifest));
    impostor.handle(
        "/api/v1/quorvin/register",
        [](const test_support::RecordedRequest&) {
          return Reply::json(R"({"mqtt": {"endpoint": "evil.example", "port": 8883,
              "client_cert": "C", "private_key": "K", "ca_cert": "A"}})");
        },
        "POST");

    for (const std::string channel : {"enrolment", "manifest", "artefact"}) {
      SCOPED_TRACE(std::string(c.name) + " (" + channel + ")");
      ++runs;
      LogCapture logs{"DEBUG"};
      QuorvinConfig config;
      config.device_id = kDevice;
      config.install_key = "KEY";
      config.api_url = channel == "enrolment" ? impostor.url() : "https://127.0.0.1:1";
      config.update_manifest_base_url =
          (channel == "manifest" ? impostor : genuine).url("/downloads/quorvin/");
      QuorvinAgent agent(config, quiet_seams());
      std::string expected;
      if (channel == "enrolment") {
        EXPECT_FALSE(agent.register_());
        EXPECT_FALSE(agent.is_registered());
        expected = "quorvin.agent ERROR: Registration failed: ";
      } else {
        agent._run_update_check();
        expected = channel == "manifest"
                       ? "quorvin.agent WARNING: Update check failed: Failed to fetch manifest " +
                             impostor.url(manifest_path) + ": "
                       : "quorvin.agent ERROR: Update apply failed: download attempt 2 failed: ";
      }
      bool found = false;
      for (const auto& line : logs.lines()) {
        if (line.rfind(expected, 0) != 0) continue;
        for (const auto& reason : c.reasons)
          found = found || line.find(reason) != std::string::npos;
      }
      logged += found;
      EXPECT_TRUE(found) << expected << "…" << ::testing::PrintToString(c.reasons) << "\n"
                         << ::testing::PrintToString(logs.lines());

      // Nothing was asked of the impostor, and nothing it could have said was kept.
      requests += static_cast<int>(impostor.requests().size());
      EXPECT_TRUE(impostor.requests().empty());
      const auto kept = files_below(data.path() / "mqtt");
      const auto staged = files_below(data.path() / "updates");
      const bool done = agent.is_registered() || !kept.empty() || !staged.empty() ||
                        !config.mqtt_endpoint.empty() || !config.pending_update.is_null() ||
                        agent.deferred_exit_code() == SENTINEL_EXIT_CODE;
      completed += done;
      EXPECT_FALSE(done) << ::testing::PrintToString(kept) << ::testing::PrintToString(staged);
    }
    impostor.clear_requests();
  }
  set_test_trust_anchor({});
  set_executable_path_for_testing(std::nullopt);
  std::cout << "[figure] HTTPS refusal matrix: " << cases.size() << " cases x 3 channels = " << runs
            << " runs, " << logged << " refusals logged with their reason, " << requests
            << " requests reached the impostor, " << completed
            << " enrolments or stagings completed\n";
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(completed, 0);
}

}  // namespace
}  // namespace quorvin
