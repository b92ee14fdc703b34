// The start sequence and the main loop's schedule, driven in simulated time.
#include <gtest/gtest.h>

#include <atomic>

#include "quorvin/agent/agent.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using test_support::LogCapture;

// A clock that moves only when the loop sleeps, by the whole sleep; the loop stops at the first
// sleep that reaches `stop_at`.
struct SimulatedTime {
  double now = 1000.0;
  double stop_at = 0;
  std::vector<double> sleeps;  // what each sleep asked for
};

class LoopTest : public ::testing::Test {
 protected:
  test_support::TempDataDir data;
  QuorvinConfig config;
  LogCapture logs{"DEBUG"};
  SimulatedTime time;
  std::vector<double> heartbeats, telemetry, discoveries;
  Json metrics = Json::object({{"cpu_percent", 1.5}});

  void SetUp() override {
    config.device_id = "dev-1";
    config.api_url = "https://127.0.0.1:1";  // nothing listens: registration fails at once
    config.update_manifest_base_url = "https://127.0.0.1:1/downloads/quorvin";
  }

  // Runs the start sequence and the loop for `seconds` of simulated time.
  void run(double seconds, QuorvinAgent* existing = nullptr) {
    time.stop_at = time.now + seconds;
    AgentSeams seams;
    std::unique_ptr<QuorvinAgent> agent;
    seams.update_check_on_loop_thread = true;  // the loop's sleeps here do not wait for a worker
    seams.now = [this] { return time.now; };
    seams.collect_system_info = [this] {
      heartbeats.push_back(time.now);
      return Json::object({{"hostname", "h"}});
    };
    seams.collect_metrics = [this] {
      telemetry.push_back(time.now);
      return metrics;
    };
    seams.discover_devices = [this] {
      discoveries.push_back(time.now);
      return Json::array();
    };
    QuorvinAgent* target = existing;
    seams.sleep = [this, &target](double seconds) {
      time.sleeps.push_back(seconds);
      time.now += seconds;
      if (time.now >= time.stop_at) target->request_stop();
    };
    if (!existing) {
      agent = std::make_unique<QuorvinAgent>(config, seams);
      target = agent.get();
    }
    target->start();
  }

  size_t count(const std::string& fragment) const {
    size_t n = 0;
    for (const auto& line : logs.lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }
};

TEST_F(LoopTest, FirstPassReportsAndDutiesFollowTheirIntervals) {
  config.heartbeat_interval = 30;
  config.telemetry_interval = 45;
  config.discovery_interval = 100;
  config.update_check_interval_minutes = 1;
  run(200);
  // Inventory is also collected by each registration attempt: count published heartbeats.
  EXPECT_EQ(count("skipping publish of HEARTBEAT"), 7u);  // t = 0, 30, ..., 180
  EXPECT_EQ(telemetry, (std::vector<double>{1000, 1045, 1090, 1135, 1180}));
  EXPECT_EQ(discoveries, (std::vector<double>{1000, 1100}));  // at start, then one interval on
  EXPECT_EQ(count("skipping publish of TELEMETRY"), 5u);
  EXPECT_EQ(count("Telemetry sent: {\"cpu_percent\": 1.5}"), 5u);
  // Update checks: 60 s after start, then 60 to 66 s after the previous one.
  EXPECT_GE(count("Update check failed: "), 3u);
  EXPECT_LE(count("Update check failed: "), 3u);
  EXPECT_TRUE(logs.has("quorvin.agent INFO: Quorvin Agent v0.2.1 starting (device: dev-1)"));
  EXPECT_TRUE(logs.has("quorvin.agent INFO: Quorvin Agent stopped"));
  // Each sleep lasts until the next duty: 30, 15, 15, 30, ... and the checks' odd times.
  EXPECT_LE(time.sleeps.size(), 17u);
}

// An idle agent with the shipped intervals wakes only for its duties: heartbeats every
// minute, telemetry every five, the update checks, a sweep an hour on.
TEST_F(LoopTest, AnIdleHourTakesAWakeUpPerDutyNotPerSecond) {
  run(3600);
  EXPECT_EQ(count("skipping publish of HEARTBEAT"), 60u);
  EXPECT_EQ(telemetry.size(), 12u);
  EXPECT_EQ(discoveries, (std::vector<double>{1000}));  // the next one at 4600
  EXPECT_EQ(count("Update check failed: "), 1u);        // at 1060, the next hours later
  // One sleep of a minute per heartbeat, which telemetry and the first check share.
  EXPECT_EQ(time.sleeps, std::vector<double>(60, 60.0));
}

// The loop's clock counts from the machine's start: an agent started with the machine reports
// at its first pass all the same.
TEST_F(LoopTest, AMachineJustStartedGetsItsFirstReportsAtOnce) {
  time.now = 5.0;
  run(61);
  EXPECT_EQ(count("skipping publish of HEARTBEAT"), 2u);  // at 5 and 65
  EXPECT_EQ(telemetry, (std::vector<double>{5.0}));
}

TEST_F(LoopTest, ZeroHeartbeatIntervalBeatsEveryPassAndEmptyMetricsSendNothing) {
  config.heartbeat_interval = 0;
  metrics = Json::object();
  run(5);
  EXPECT_EQ(count("skipping publish of HEARTBEAT"), 5u);  // one per pass
  EXPECT_EQ(count("Heartbeat sent"), 5u);
  EXPECT_EQ(telemetry.size(), 1u);
  EXPECT_EQ(count("TELEMETRY"), 0u);
  EXPECT_EQ(count("Telemetry sent"), 0u);
  EXPECT_EQ(count("Discovered"), 0u);
  EXPECT_EQ(count("Running network discovery..."), 1u);
}

TEST_F(LoopTest, RegistrationIsRetriedAtEachHeartbeatUntilItSucceeds) {
  test_support::TrustedHttpsServer server;
  std::atomic<int> attempts{0};
  server.handle(
      "/api/v1/quorvin/register",
      [&](const test_support::RecordedRequest&) {
        return ++attempts <= 3 ? test_support::Reply::status_only(500, "busy")
                               : test_support::Reply::json(R"({"message": "ok"})");
      },
      "POST");
  config.api_url = server.url();
  config.heartbeat_interval = 10;
  run(60);
  // At start, then at the first three heartbeats; none after the success.
  EXPECT_EQ(attempts.load(), 4);
  EXPECT_EQ(count("Registration failed — will retry on next heartbeat"), 1u);
  EXPECT_EQ(count("Registration failed (HTTP 500): busy"), 3u);
  EXPECT_EQ(count("skipping publish of HEARTBEAT"), 6u);
}

TEST_F(LoopTest, JitterStaysWithinTenPercent) {
  EXPECT_EQ(QuorvinAgent::_jittered_interval(0), 0);
  EXPECT_EQ(QuorvinAgent::_jittered_interval(-5), -5);
  for (int i = 0; i < 1000; ++i) {
    const double value = QuorvinAgent::_jittered_interval(21600);
    EXPECT_GE(value, 21600 * 0.9);
    EXPECT_LE(value, 21600 * 1.1);
  }
}

TEST_F(LoopTest, AStopDuringTheStartSequenceRunsNoPass) {
  AgentSeams seams;
  seams.now = [this] { return time.now; };
  seams.collect_system_info = [] { return Json::object(); };
  std::unique_ptr<QuorvinAgent> agent;
  seams.discover_devices = [&] {
    agent->request_stop();  // as a signal during the first sweep would
    return Json::array();
  };
  seams.sleep = [](double) { FAIL() << "no pass may run"; };
  agent = std::make_unique<QuorvinAgent>(config, seams);
  agent->start();
  EXPECT_EQ(count("skipping publish of HEARTBEAT"), 0u);
  EXPECT_TRUE(logs.has("quorvin.agent INFO: Quorvin Agent stopped"));
  EXPECT_EQ(agent->deferred_exit_code(), 0);
}

// A stop during the enrolment starts no sweep; a sweep a stop cut short publishes nothing.
TEST_F(LoopTest, AStopStartsNoSweepAndKeepsACutShortOneUnpublished) {
  for (bool during_sweep : {false, true}) {
    SCOPED_TRACE(during_sweep ? "during the sweep" : "during the enrolment");
    AgentSeams seams;
    seams.now = [this] { return time.now; };
    std::unique_ptr<QuorvinAgent> agent;
    seams.collect_system_info = [&] {
      if (!during_sweep) agent->request_stop();
      return Json::object();
    };
    int sweeps = 0;
    seams.discover_devices = [&] {
      ++sweeps;
      agent->request_stop();
      return Json::array({Json::object({{"ip_address", "10.0.0.9"}})});
    };
    seams.sleep = [](double) { FAIL() << "no pass may run"; };
    agent = std::make_unique<QuorvinAgent>(config, seams);
    agent->start();
    EXPECT_EQ(sweeps, during_sweep ? 1 : 0);
    EXPECT_EQ(count("Discovered"), 0u);
    EXPECT_EQ(count("DISCOVERY"), 0u);
    EXPECT_EQ(agent->deferred_exit_code(), 0);
  }
}

}  // namespace
}  // namespace quorvin
