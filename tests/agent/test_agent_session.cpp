// The agent's session in real time against a real broker: enrolment at a later heartbeat
// connects in the same process, every accepted connection brings a heartbeat at once, and the
// main loop sleeps between duties, woken by a stop, a connection or a changed interval.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "quorvin/agent/agent.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/stop_signal.hpp"
#include "support/broker.hpp"
#include "support/expected.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using test_support::Broker;
using test_support::MqttPeer;
using test_support::TestPki;

const std::string kSessionDevice = "test-device";
const std::string kHeartbeats = "orlimo/quorvin/" + kSessionDevice + "/heartbeat";

class SessionTest : public ::testing::Test {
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
    config.device_id = kSessionDevice;
    config.api_url = "https://127.0.0.1:1";  // nothing listens: enrolment fails at once
    config.update_manifest_base_url = "https://127.0.0.1:1/downloads/quorvin";
    config.heartbeat_interval = 3600;  // only the connections' heartbeats within a test
    platform.subscribe_device(kSessionDevice);
  }
  void TearDown() override {
    if (agent) agent->request_stop();
    if (runner.joinable()) runner.join();
  }
  std::atomic<int> sleeps{0};

  // The real sleep, counted: the loop is woken only by what the agent itself arranges.
  void start_agent() {
    sleeps = 0;
    AgentSeams seams = test_support::quiet_seams();
    seams.sleep = [this](double seconds) {
      ++sleeps;
      stop_signal::sleep(seconds);
    };
    seams.mqtt.retry_first = 200ms;
    seams.mqtt.retry_cap = 1000ms;
    seams.mqtt.session_follows_enrolment = true;  // as `quorvin run` has it
    agent = std::make_unique<QuorvinAgent>(config, seams);
    runner = std::thread([this] { agent->start(); });
  }
  int connections() const {
    int n = 0;
    for (const auto& line : logs.lines())
      n += line.find("Connected to MQTT broker") != std::string::npos;
    return n;
  }
};

TEST_F(SessionTest, EnrolmentAtALaterHeartbeatConnectsAtOnce) {
  test_support::TrustedHttpsServer server;
  std::atomic<int> attempts{0};
  const Json answer =
      Json::object({{"mqtt", Json::object({{"endpoint", "localhost"},
                                           {"port", broker.port()},
                                           {"client_cert", read_file(pki / "client.pem")},
                                           {"private_key", read_file(pki / "client.key")},
                                           {"ca_cert", read_file(pki / "ca.pem")}})}});
  server.handle(
      "/api/v1/quorvin/register",
      [&](const test_support::RecordedRequest&) {
        // Refused at start (a wrong install key), accepted at the first heartbeat.
        return ++attempts == 1 ? test_support::Reply::status_only(403, "bad key")
                               : test_support::Reply::json(to_wire_json(answer));
      },
      "POST");
  config.api_url = server.url();
  start_agent();
  const auto heartbeat = platform.wait_for(kHeartbeats, 1, 20s);
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_TRUE(logs.contains("starting a new MQTT session"));
  EXPECT_FALSE(logs.contains("restart the agent"));
  // It answers commands on the new session.
  platform.send_command(kSessionDevice, R"({"type": "PING", "request_id": "r1"})");
  EXPECT_TRUE(platform.wait_for("orlimo/quorvin/" + kSessionDevice + "/pong", 1, 10s));
}

TEST_F(SessionTest, EachConnectionIsFollowedByAHeartbeat) {
  test_support::use_broker(config, broker, pki);
  start_agent();
  ASSERT_TRUE(platform.wait_for(kHeartbeats, 1, 10s));
  // A client with the device's identity takes its session over and leaves: the agent
  // reconnects, while the platform's own session stays up and sees everything.
  { MqttPeer intruder(pki, broker.port(), kSessionDevice); }
  const auto cut = std::chrono::steady_clock::now();
  while (connections() < 2 && std::chrono::steady_clock::now() - cut < 20s) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(connections(), 2);
  const auto reconnected = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform.wait_for(kHeartbeats, 2, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - reconnected, 3s);
  EXPECT_EQ(platform.messages_on(kHeartbeats).size(), 2u);
}

// Idle, the loop sleeps through: no pass between the connection's heartbeat and the next
// duty an hour on. A stop, from inside or as a signal, ends the sleep at once.
TEST_F(SessionTest, AnIdleLoopSleepsUntilAStopWakesIt) {
  test_support::use_broker(config, broker, pki);
  for (const bool as_signal : {false, true}) {
    SCOPED_TRACE(as_signal ? "signal" : "request_stop");
    start_agent();
    ASSERT_TRUE(platform.wait_for(kHeartbeats, as_signal ? 2 : 1, 10s));
    std::this_thread::sleep_for(300ms);  // past the start's own wake-ups
    const int before = sleeps.load();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(sleeps.load(), before);
    EXPECT_LE(before, 3);

    const auto asked = std::chrono::steady_clock::now();
    if (as_signal) {
      stop_signal::request(SIGTERM);
    } else {
      agent->request_stop();
    }
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    EXPECT_EQ(logs.contains("Signal 15 received — shutting down"), as_signal);
    agent.reset();
  }
}

// A patch that shortens the heartbeat interval wakes the sleeping loop: the new interval holds
// from the patch on, not from the end of the old one.
TEST_F(SessionTest, AShorterIntervalFromAPatchTakesEffectAtOnce) {
  test_support::use_broker(config, broker, pki);
  start_agent();
  ASSERT_TRUE(platform.wait_for(kHeartbeats, 1, 10s));
  const auto patched = std::chrono::steady_clock::now();
  platform.send_command(kSessionDevice,
                        R"({"type": "CONFIG_UPDATE", "command_id": "c-1", )"
                        R"("payload": {"config": {"heartbeat_interval_seconds": 1}}})");
  ASSERT_TRUE(platform.wait_for(kHeartbeats, 3, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - patched, 4s);
}

}  // namespace
}  // namespace quorvin
