// Updates with an update signing key in the data folder: the pushed and the periodic path
// refuse what the key does not sign, and stage what it does. Through a real broker and a local
// HTTPS server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvin/agent/agent.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/update/signature.hpp"
#include "quorvin/update/updater.hpp"
#include "support/broker.hpp"
#include "support/expected.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Broker;
using test_support::HttpsServer;
using test_support::LogCapture;
using test_support::MqttPeer;
using test_support::quiet_seams;
using test_support::Reply;
using test_support::slurp;
using test_support::spit;
using test_support::TempDir;
using test_support::TestPki;
using test_support::TestSigningKey;
using test_support::TrustedHttpsServer;
using test_support::use_broker;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kSignedDevice = "dev-1";
const std::string kSignedPrefix = "orlimo/quorvin/dev-1/";
// The artefact the server generates, the manifest's hash and its size_bytes all come from this one
// number, so a signed release passes the checks on its content.
constexpr std::uint64_t kSignedSize = 1000;

// Fixture with one agent, a platform peer on the same broker and a server for manifests and
// artefacts. Members are destroyed in reverse order, so the peer and the agent go before the
// broker, the server and the folders they use.
class SignedUpdateTest : public ::testing::Test {
 protected:
  test_support::TempDataDir data;
  TestPki pki;
  Broker broker{pki};
  TrustedHttpsServer server;
  TempDir install;
  QuorvinConfig config;
  LogCapture logs{"DEBUG"};
  TestSigningKey key;
  std::unique_ptr<QuorvinAgent> agent;
  std::unique_ptr<MqttPeer> platform;

  void SetUp() override {
    config.device_id = kSignedDevice;
    use_broker(config, broker, pki);
    config.api_url = "https://127.0.0.1:1";
    config.update_manifest_base_url = server.url("/downloads/quorvin");
    spit(install / "quorvin", "old build\n");
    // The override is global to the process, so TearDown clears it; otherwise later tests would
    // inherit a path in a deleted folder.
    set_executable_path_for_testing(install / "quorvin");
    fs::create_directories(data.path());
    // Only the public half goes into the data folder. The private half stays in `key`, which
    // publish() uses to sign.
    spit(data.path() / UPDATE_SIGNING_KEY_FILE, key.public_pem());
    Reply artefact;
    artefact.generated_size = kSignedSize;
    server.serve("/artifacts/quorvin-0.3.0", artefact);
    platform = std::make_unique<MqttPeer>(pki, broker.port(), "platform");
    // The peer subscribes before the agent connects, so it misses none of the agent's events.
    platform->subscribe_device(kSignedDevice);
    agent = std::make_unique<QuorvinAgent>(config, quiet_seams());
    agent->mqtt_client().connect();
    ASSERT_TRUE(agent->mqtt_client().wait_connected(10s));
    // Being connected is not enough: a command sent before the broker holds the agent's
    // subscription could be lost.
    ASSERT_TRUE(broker.wait_subscribed(kSignedDevice));
  }

  void TearDown() override {
    // gtest runs TearDown even when SetUp failed, possibly before the agent was made.
    if (agent) agent->mqtt_client().disconnect();
    set_executable_path_for_testing(std::nullopt);
  }

  std::string manifest_path(const std::string& channel) const {
    return "/downloads/quorvin/" + channel + "/manifest.json";
  }

  // A release of 0.3.0 on `channel`; `signer` signs it (none: no signature file).
  std::string publish(const std::string& channel, const TestSigningKey* signer) {
    const Json manifest = {{"channel", channel},
                           {"latest", "0.3.0"},
                           {"expires", "2999-01-01T00:00:00Z"},
                           {"serial", 3},
                           {"artifacts",
                            {{current_platform_key(),
                              {{"url", server.url("/artifacts/quorvin-0.3.0")},
                               {"sha256", HttpsServer::generated_sha256(kSignedSize)},
                               {"size_bytes", kSignedSize}}}}}};
    // Serialised once, because a signature covers exact bytes: the text served and the text signed
    // must be the same string.
    const std::string body = to_wire_json(manifest);
    server.serve(manifest_path(channel), Reply::json(body));
    // With no signer nothing is served at the .sig path, and the agent sees a 404 there.
    if (signer) server.serve(manifest_path(channel) + ".sig", signer->signature_file(body));
    return server.url(manifest_path(channel));
  }

  // The events (payloads) the agent published, after a PING has made the round trip.
  std::vector<Json> events() {
    // The PING queues behind the commands sent earlier, so once its pong is here their events have
    // arrived too and no sleep is needed.
    platform->send_command(kSignedDevice, R"({"type": "PING", "request_id": "sync"})");
    EXPECT_TRUE(platform->wait_for(kSignedPrefix + "pong", ++pongs, 30s));
    std::vector<Json> out;
    for (const auto& message : platform->messages_on(kSignedPrefix + "event")) {
      out.push_back(parse_json(message.payload)["payload"]);
    }
    return out;
  }

  // A folder never made and a folder left empty both count as nothing staged.
  bool nothing_staged() const {
    const fs::path pending = data.path() / "updates" / "pending";
    return !fs::exists(pending) || fs::is_empty(pending);
  }

  // Pongs expected in total so far. wait_for() is given a running total, so each call of events()
  // must raise it by one or an old pong would satisfy the wait.
  std::size_t pongs = 0;
};

// Each refused command yields three events in order: IN_PROGRESS, UPDATE_FAILED, FAILED. Two
// commands make six, with the unsigned one at 0 to 2 and the forged one at 3 to 5. Both carry the
// id c-1 and both are still answered.
TEST_F(SignedUpdateTest, APushedManifestNotSignedByThePinnedKeyIsRefusedWithItsEvent) {
  TestSigningKey intruder;
  const std::string unsigned_url = publish("unsigned", nullptr);
  const std::string forged_url = publish("forged", &intruder);
  for (const std::string& url : {unsigned_url, forged_url}) {
    platform->send_command(
        kSignedDevice,
        to_wire_json(Json::object({{"type", "update"},
                                   {"command_id", "c-1"},
                                   {"payload", {{"version", "0.3.0"}, {"manifest_url", url}}}})));
  }
  const auto all = events();
  ASSERT_EQ(all.size(), 6u);
  const std::vector<std::string> reasons = {
      "Refusing manifest " + unsigned_url + ": no signature from " + unsigned_url +
          ".sig: HTTP status 404",
      "Refusing manifest " + forged_url +
          ": signature does not verify against the pinned update key"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(all[3 * i]["status"], "IN_PROGRESS");
    // Compared as whole text, so a member that is missing or added fails as well as a wrong value.
    EXPECT_EQ(to_wire_json(all[3 * i + 1]),
              to_wire_json(Json::object({{"event_type", "UPDATE_FAILED"},
                                         {"target_version", "0.3.0"},
                                         {"stage", "verify"},
                                         {"reason", reasons[i]}})));
    EXPECT_EQ(all[3 * i + 2]["status"], "FAILED");
    EXPECT_EQ(all[3 * i + 2]["message"], "Failed to fetch manifest: " + reasons[i]);
  }
  // The refusal comes before the download: the artefact is never requested, nothing is staged and
  // no exit for a restart is pending.
  EXPECT_TRUE(server.requests_for("/artifacts/quorvin-0.3.0").empty());
  EXPECT_TRUE(nothing_staged());
  EXPECT_EQ(agent->deferred_exit_code(), 0);
}

// The check runs directly on the test's thread, so its results can be read as soon as the call
// returns.
TEST_F(SignedUpdateTest, ThePeriodicCheckLogsARefusalAndStagesWhatTheKeySigned) {
  TestSigningKey intruder;
  publish("stable", &intruder);
  agent->_run_update_check();
  EXPECT_TRUE(logs.has("quorvin.agent WARNING: Update check failed: Refusing manifest " +
                       server.url(manifest_path("stable")) +
                       ": signature does not verify against the pinned update key"));
  // A periodic refusal is only logged; unlike a pushed one it publishes no event.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(nothing_staged());

  // Replaces both the manifest and its .sig at the same paths, so the signer is all that differs
  // from the refused round.
  publish("stable", &key);
  agent->_run_update_check();
  EXPECT_EQ(agent->deferred_exit_code(), SENTINEL_EXIT_CODE);
  EXPECT_FALSE(nothing_staged());
  // The refused round had the same serial 3; had it been recorded then, the signed release would
  // have met its own serial already on file.
  EXPECT_EQ(parse_json(slurp(data.path() / UPDATE_CHANNEL_SERIALS_FILE)), Json({{"stable", 3}}));
}

// The key file is spoilt after the agent was built, and the check still notices, so the file is
// read at the time of the check.
TEST_F(SignedUpdateTest, AnUnusableKeyFileRefusesRatherThanFallingBackToUnsigned) {
  publish("stable", nullptr);
  spit(data.path() / UPDATE_SIGNING_KEY_FILE, "not a key\n");
  agent->_run_update_check();
  EXPECT_TRUE(logs.contains("Update check failed: Unusable update signing key"));
  // The unsigned manifest is there to be found, but the check stops at the key and never asks for
  // it.
  EXPECT_TRUE(server.requests_for(manifest_path("stable")).empty());
  EXPECT_TRUE(nothing_staged());
}

}  // namespace
}  // namespace quorvin
