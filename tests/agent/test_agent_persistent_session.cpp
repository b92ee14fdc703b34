// The agent with a session that is not clean (mqtt_persistent_session), through a real broker:
// a command delivered twice runs once, also across a restart and when it was queued while the
// agent was away; a command older than an hour is refused with "Command expired". With a clean
// session (the default) both run as before.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quorvin/agent/agent.hpp"
#include "quorvin/common/utc_time.hpp"
#include "quorvin/os/stop_signal.hpp"
#include "support/broker.hpp"
#include "support/expected.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using test_support::Broker;
using test_support::MqttPeer;
using test_support::TestPki;

const std::string kPersistentDevice = "test-device";
const std::string kPersistentPrefix = "orlimo/quorvin/" + kPersistentDevice + "/";

class PersistentSessionTest : public ::testing::Test {
 protected:
  test_support::TempDataDir data;
  TestPki pki;
  Broker broker{pki};
  QuorvinConfig config;
  test_support::LogCapture logs{"DEBUG"};
  std::unique_ptr<QuorvinAgent> agent;
  std::thread runner;
  MqttPeer platform{pki, broker.port(), "platform"};

  void SetUp() override {
    config.device_id = kPersistentDevice;
    config.api_url = "https://127.0.0.1:1";  // nothing listens: enrolment fails at once
    config.update_manifest_base_url = "https://127.0.0.1:1/downloads/quorvin";
    config.heartbeat_interval = 3600;
    test_support::use_broker(config, broker, pki);
    platform.subscribe_device(kPersistentDevice);
  }
  void TearDown() override { stop_agent(); }

  void start_agent() {
    AgentSeams seams = test_support::quiet_seams();
    seams.sleep = [](double seconds) { stop_signal::sleep(seconds); };
    seams.mqtt.retry_first = 200ms;
    seams.mqtt.retry_cap = 1000ms;
    agent = std::make_unique<QuorvinAgent>(config, seams);
    const int subscribed = broker.log_count("Sending SUBACK to " + kPersistentDevice);
    runner = std::thread([this] { agent->start(); });
    ASSERT_TRUE(broker.wait_subscribed(kPersistentDevice, subscribed + 1));
  }
  void stop_agent() {
    if (agent) agent->request_stop();
    if (runner.joinable()) runner.join();
    agent.reset();
  }

  // A PING with a command id and a request id, stamped `age` ago.
  static std::string ping(const std::string& id, std::chrono::seconds age = 0s) {
    return R"({"type": "ping", "command_id": ")" + id + R"(", "request_id": ")" + id +
           R"(", "ts": ")" + utc_timestamp(std::chrono::system_clock::now() - age) + "\"}";
  }
  // The PONGs for `id` so far.
  int pongs(const std::string& id) const {
    int n = 0;
    for (const auto& message : platform.messages_on(kPersistentPrefix + "pong")) {
      n += parse_json(message.payload)["payload"]["request_id"] == id;
    }
    return n;
  }
  // The COMMAND_RESULT payloads for `id` so far.
  std::vector<Json> results(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& message : platform.messages_on(kPersistentPrefix + "event")) {
      const Json payload = parse_json(message.payload)["payload"];
      if (payload.value("command_id", "") == id) out.push_back(payload);
    }
    return out;
  }
  // Sends a last PING and waits for its PONG: everything sent before it has been handled.
  void settle(const std::string& marker) {
    platform.send_command(kPersistentDevice, ping(marker));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pongs(marker) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(pongs(marker), 1);
  }
};

TEST_F(PersistentSessionTest, ACommandDeliveredTwiceRunsOnceAndAnOldOneIsRefused) {
  config.mqtt_persistent_session = true;
  start_agent();
  EXPECT_EQ(broker.log_count("as " + kPersistentDevice + " (p2, c0, k60)"), 1) << broker.log();

  platform.send_command(kPersistentDevice, ping("twice"));
  platform.send_command(kPersistentDevice, ping("twice"));
  platform.send_command(kPersistentDevice, ping("old", 2h));
  settle("marker-1");
  EXPECT_EQ(pongs("twice"), 1);
  EXPECT_TRUE(
      logs.contains("quorvin.agent INFO: Dropped command PING (command_id=twice): "
                    "already handled"));
  EXPECT_EQ(pongs("old"), 0);
  const auto refused = results("old");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["command"], "PING");
  EXPECT_EQ(refused[0]["status"], "FAILED");
  EXPECT_EQ(refused[0]["message"], "Command expired");
  EXPECT_TRUE(results("twice").empty());

  // Sent again while the agent is away, the broker keeps it for the agent's next session: it
  // still runs only once, from the record in the data folder. A new one queued meanwhile runs.
  stop_agent();
  platform.send_command(kPersistentDevice, ping("twice"));
  platform.send_command(kPersistentDevice, ping("while-away"));
  platform.send_command(kPersistentDevice, ping("old"));  // refused once: not answered again
  start_agent();
  settle("marker-2");
  EXPECT_EQ(pongs("twice"), 1);
  EXPECT_EQ(pongs("while-away"), 1);
  EXPECT_EQ(results("old").size(), 1u);
  EXPECT_EQ(pongs("old"), 0);
}

TEST_F(PersistentSessionTest, WithACleanSessionEveryCommandRunsAsBefore) {
  start_agent();
  EXPECT_EQ(broker.log_count("as " + kPersistentDevice + " (p2, c1, k60)"), 1) << broker.log();
  platform.send_command(kPersistentDevice, ping("twice"));
  platform.send_command(kPersistentDevice, ping("twice"));
  platform.send_command(kPersistentDevice, ping("old", 2h));
  settle("marker");
  EXPECT_EQ(pongs("twice"), 2);
  EXPECT_EQ(pongs("old"), 1);
  EXPECT_TRUE(results("old").empty());
  EXPECT_FALSE(std::filesystem::exists(data.path() / "handled_commands.json"));
}

}  // namespace
}  // namespace quorvin
