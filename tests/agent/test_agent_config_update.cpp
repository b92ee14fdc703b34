// CONFIG_UPDATE commands through a real broker: the result of each outcome, what reaches
// config.json, and what the running agent sees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "quorvin/agent/agent.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/mqtt/outbox.hpp"
#include "quorvin/os/executable.hpp"
#include "support/broker.hpp"
#include "support/expected.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using test_support::quiet_seams;

using namespace std::chrono_literals;
using test_support::Broker;
using test_support::LogCapture;
using test_support::MqttPeer;
using test_support::slurp;
using test_support::TestPki;
using test_support::use_broker;

// Sends configuration patches to a live agent and checks four places for each: the published
// result, config.json, the shared config record and the log. A patch is applied to the record,
// saved, passed on to the parts that use it, and then answered; several tests depend on that
// order. The fixture leaves the agent unmade, so a test can first alter the config or the seams,
// then either call connect() for a bare session or run the whole start sequence. Code that touches
// the record while the agent is live takes config.lock, which the agent's threads share.
const std::string kConfigDevice = "dev-1";
const std::string kConfigPrefix = "orlimo/quorvin/dev-1/";
const std::string kReload = "quorvin.llm INFO: LLM config reloaded: ";

class ConfigUpdateTest : public ::testing::Test {
 protected:
  // The agent works on this fixture's config record itself, which is how the tests see patched
  // values in it. The record is declared before the agent and so outlives it.
  test_support::TempDataDir data;
  test_support::TempDir scratch;
  TestPki pki;
  Broker broker{pki};
  QuorvinConfig config;
  LogCapture logs{"DEBUG"};
  std::unique_ptr<QuorvinAgent> agent;
  std::unique_ptr<MqttPeer> platform;

  void SetUp() override {
    config.device_id = kConfigDevice;
    use_broker(config, broker, pki);
    // Nothing listens here: registration and update checks fail at once, on loopback.
    config.api_url = "https://127.0.0.1:1";
    config.update_manifest_base_url = "https://127.0.0.1:1/downloads/quorvin";
    // A process-wide override, cleared in TearDown so that later tests don't inherit a path in a
    // deleted folder.
    set_executable_path_for_testing(scratch / "quorvin");
    platform = std::make_unique<MqttPeer>(pki, broker.port(), "platform");
    platform->subscribe_device(kConfigDevice);
  }

  void TearDown() override {
    // The agent is null when a test stopped before making one.
    if (agent) agent->mqtt_client().disconnect();
    set_executable_path_for_testing(std::nullopt);
  }

  // An agent whose session is up, without the start sequence.
  void connect() {
    agent = std::make_unique<QuorvinAgent>(config, quiet_seams());
    agent->mqtt_client().connect();
    ASSERT_TRUE(agent->mqtt_client().wait_connected(10s));
    ASSERT_TRUE(broker.wait_subscribed(kConfigDevice));
  }

  size_t count(const std::string& fragment) const {
    size_t n = 0;
    for (const auto& line : logs.lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }

  // Sends a command and waits until the agent has finished with it.
  void send(const std::string& command) {
    // Counted before sending so that a fast agent isn't missed; the wait below ends after 400 × 25
    // ms = 10 s at the latest.
    const size_t handled = count("Handling command") + count("Failed to process MQTT message");
    platform->send_command(kConfigDevice, command);
    for (int i = 0; i < 400; ++i) {
      // The handler runs after the dispatcher's line; a PING sent behind it proves it is done.
      if (count("Handling command") + count("Failed to process MQTT message") > handled) break;
      std::this_thread::sleep_for(25ms);
    }
    // The ping must wait for one pong more than there were before it, since earlier sends left
    // theirs on the topic. The pong follows the command's own result, so events() can be read
    // straight afterwards without a wait, even when the command is meant to give no result.
    const size_t pongs = platform->messages_on(kConfigPrefix + "pong").size();
    platform->send_command(kConfigDevice, R"({"type": "ping"})");
    platform->wait_for(kConfigPrefix + "pong", pongs + 1, 20s);
  }

  // Holds the results since the platform subscribed, not just the latest, so a test with several
  // commands must compare the whole history.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& message : platform->messages_on(kConfigPrefix + "event")) {
      out.push_back(to_wire_json(parse_json(message.payload)["payload"]));
    }
    return out;
  }

  // Saves the record and moves config.json's modification time into the past, so a rewrite
  // shows whatever the clock's resolution.
  void age_config_file() {
    {
      // The agent's handler may be using the record on another thread, so the save needs the lock.
      // The inner block releases it before the file's time is changed.
      std::lock_guard hold(config.lock);
      config.save();
    }
    std::filesystem::last_write_time(config_file(),
                                     std::filesystem::file_time_type::clock::now() - 1h);
  }
};

// Both arguments are pasted in unescaped: the payload must be JSON text already, and the id must
// hold no quotes.
std::string config_update(const std::string& id, const std::string& payload) {
  return R"({"type": "config_update", "command_id": ")" + id + R"(", "payload": )" + payload + "}";
}

// An empty detail leaves the member out altogether instead of writing null. The message is
// inserted unescaped, so it must contain no double quotes.
std::string result(const std::string& id, const std::string& status, const std::string& message,
                   const std::string& detail = "") {
  return R"({"event_type": "COMMAND_RESULT", "command_id": ")" + id +
         R"(", "command": "CONFIG_UPDATE", "status": ")" + status + R"(", "message": ")" + message +
         "\"" + (detail.empty() ? "" : ", \"detail\": " + detail) + "}";
}

// No means config.json wasn't written at all, Unchanged that it was rewritten with the same bytes,
// and Changed that its content differs.
enum class Saved { No, Unchanged, Changed };

TEST_F(ConfigUpdateTest, EachOutcomeGivesItsResultAndTouchesConfigJsonAsItShould) {
  const std::string noop = R"({"effective": {}, "rejected_paths": []})";
  struct Row {
    std::string payload;
    std::string status;
    std::string message;
    // Empty when the result carries no detail member, as for a patch refused as a whole.
    std::string detail;
    Saved saved;
    // Uses the record's field names, which differ from the patch's paths: llm.enabled is stored as
    // llm_enabled, heartbeat_interval_seconds as heartbeat_interval.
    Json stored;         // members config.json must hold afterwards
    std::string reload;  // the reload line, when the LLM layer is reloaded
  };
  // A protected path or a value that can't be converted refuses the whole patch, valid keys
  // included, and nothing is saved. An unknown key is merely listed as rejected, though a patch
  // with nothing else fails and still rewrites the file. Text is converted to the field's type, so
  // "30" becomes 30 and "yes" becomes true. When llm.model is given both dotted and nested, the
  // later m-2 wins and the two count as one key, hence "Applied 2 key(s)" with the endpoint.
  const std::vector<Row> rows = {
      {"{}", "SUCCESS", "No-op (empty patch)", noop, Saved::No, {}, ""},
      {R"({"config": null})", "SUCCESS", "No-op (empty patch)", noop, Saved::No, {}, ""},
      {R"({"config": {}})", "SUCCESS", "No-op (empty patch)", noop, Saved::No, {}, ""},
      {R"({"config": {"llm": {}, "thresholds": {}}})",
       "SUCCESS",
       "No-op (empty patch)",
       noop,
       Saved::No,
       {},
       ""},
      {R"({"config": "heartbeat_interval_seconds=5"})",
       "FAILED",
       "Invalid patch: CONFIG_UPDATE patch must be a dict",
       "",
       Saved::No,
       {},
       ""},
      {R"({"config": [{"log_level": "DEBUG"}]})",
       "FAILED",
       "Invalid patch: CONFIG_UPDATE patch must be a dict",
       "",
       Saved::No,
       {},
       ""},
      {R"({"config": {"foo": 1, "api_url": "https://evil.example", "log_level": "DEBUG"}})",
       "FAILED",
       "Patch touches protected path(s): ['api_url']",
       "",
       Saved::No,
       {},
       ""},
      {R"({"config": {"llm": {"enabled": "maybe"}}})",
       "FAILED",
       "Invalid patch: Cannot coerce 'maybe' to bool for llm_enabled",
       "",
       Saved::No,
       {},
       ""},
      {R"({"config": {"foo": 1}})",
       "FAILED",
       "No applicable keys in patch",
       R"({"effective": {}, "rejected_paths": ["foo"]})",
       Saved::Unchanged,
       {},
       ""},
      {R"({"config": {"llm": {"enabled": "yes"}, "foo": 1}})",
       "SUCCESS",
       "Applied 1 key(s)",
       R"({"effective": {"llm.enabled": true}, "rejected_paths": ["foo"]})",
       Saved::Changed,
       {{"llm_enabled", true}},
       "enabled=True model=claude-haiku-4-5 endpoint=<unset>"},
      {R"({"config": {"heartbeat_interval_seconds": "30", "telemetry_interval_seconds": 120}})",
       "SUCCESS",
       "Applied 2 key(s)",
       R"({"effective": {"heartbeat_interval_seconds": 30, "telemetry_interval_seconds": 120}, )"
       R"("rejected_paths": []})",
       Saved::Changed,
       {{"heartbeat_interval", 30}, {"telemetry_interval", 120}},
       ""},
      {R"({"config": {"llm.model": "m-1", "llm": {"model": "m-2", "endpoint": "http://x"}}})",
       "SUCCESS",
       "Applied 2 key(s)",
       R"({"effective": {"llm.model": "m-2", "llm.endpoint": "http://x"}, "rejected_paths": []})",
       Saved::Changed,
       {{"llm_model", "m-2"}, {"llm_endpoint", "http://x"}},
       "enabled=True model=m-2 endpoint=<set>"},
      {R"({"config": {"log_level": "DEBUG", "thresholds": {"cpu_percent": 80}}})",
       "SUCCESS",
       "Applied 2 key(s)",
       R"({"effective": {"log_level": "DEBUG", "thresholds.cpu_percent": 80}, )"
       R"("rejected_paths": []})",
       Saved::Changed,
       {{"log_level", "DEBUG"}, {"threshold_cpu_percent", 80}},
       ""},
  };
  connect();
  std::vector<std::string> expected;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::string id = "c-" + std::to_string(i);
    // Also creates config.json for the first row. The content and time must be read after this, or
    // the fixture's own save would look like the agent's.
    age_config_file();
    const std::string before = slurp(config_file());
    const auto before_time = std::filesystem::last_write_time(config_file());
    const size_t reloads = count(kReload);

    send(config_update(id, row.payload));
    // Grows with the rows, so the comparison also catches a second or late result from an earlier
    // command.
    expected.push_back(result(id, row.status, row.message, row.detail));
    EXPECT_EQ(events(), expected) << row.payload;

    const std::string after = slurp(config_file());
    const bool rewritten = std::filesystem::last_write_time(config_file()) != before_time;
    // The modification time tells a rewrite with equal bytes from no write, which comparing the
    // content can't.
    EXPECT_EQ(rewritten, row.saved != Saved::No) << row.payload;
    if (row.saved == Saved::Changed) {
      EXPECT_NE(after, before) << row.payload;
    } else {
      EXPECT_EQ(after, before) << row.payload;
    }
    const Json stored = parse_json(after);
    // Each value is checked twice, in the file and in the live record, since either could be
    // updated without the other.
    for (const auto& [attribute, value] : row.stored.items()) {
      EXPECT_EQ(stored[attribute], value) << attribute;
      std::lock_guard hold(config.lock);
      EXPECT_EQ(get_field(config, *find_config_field(attribute)), value) << attribute;
    }
    // Exactly one reload for a patch that applies an LLM key and none otherwise, so a heartbeat or
    // threshold change must leave the LLM layer alone.
    EXPECT_EQ(count(kReload), reloads + (row.reload.empty() ? 0 : 1)) << row.payload;
    if (!row.reload.empty()) {
      EXPECT_TRUE(logs.has(kReload + row.reload)) << row.payload;
    }
  }
  // The handler's own trace is the dispatcher's line; the running agent keeps its log level.
  EXPECT_EQ(count("Handling command: CONFIG_UPDATE (command_id=c-"), rows.size());
  // Equal counts mean that quorvin.agent logged nothing besides the dispatcher's lines; the pings
  // from send() add one to both sides.
  EXPECT_EQ(count("quorvin.agent"), count("quorvin.agent INFO: Handling command: "));
  // Left by earlier rows, m-2 by the llm.model patch and enabled by the "yes" patch; the last row
  // must not have reset them.
  EXPECT_EQ(agent->llm_assist().model(), "m-2");
  EXPECT_TRUE(agent->llm_assist().enabled());
}

// Needs no broker: commands are handed straight to the client, and the results pile up in an
// outbox that the test can inspect.
TEST_F(ConfigUpdateTest, OfflineBufferSettingsReachTheOutboxAndResultsWaitThere) {
  auto seams = quiet_seams();
  // Shared with the agent, so the test reads and fills the very outbox that the agent's settings
  // act on.
  auto outbox = std::make_shared<mqtt::Outbox>(scratch / "outbox");
  seams.mqtt.outbox = outbox;
  // Never connected: each command's result waits in the outbox.
  agent = std::make_unique<QuorvinAgent>(config, seams);
  EXPECT_FALSE(outbox->keeps(mqtt::KeptKind::report));  // the default
  // The checks after each call don't wait, so they rely on the handler having finished when this
  // returns.
  const auto handle = [&](const std::string& command) {
    agent->mqtt_client().deliver_for_testing(command);
  };

  handle(
      config_update("c1", R"({"config": {"offline_buffer": {"telemetry": true, "max_kib": 1}}})"));
  EXPECT_TRUE(outbox->keeps(mqtt::KeptKind::report));
  EXPECT_NE(slurp(config_file()).find(R"("offline_buffer_max_kib": 1)"), std::string::npos);
  ASSERT_EQ(outbox->size(), 1u);
  EXPECT_NE(outbox->next()->payload.find(R"("command_id": "c1")"), std::string::npos);
  // Within the bound of 1 KiB: one report fits, a second makes the first go.
  const std::string filler(600, 'x');
  // keep() returns how many reports were dropped. The bound is 1024 bytes: one report of 600 fits
  // and gives 0, while two make 1200, so the older one goes and the second call gives 1.
  EXPECT_EQ(outbox->keep(mqtt::KeptKind::report, "t", filler), 0u);
  EXPECT_EQ(outbox->keep(mqtt::KeptKind::report, "t", filler), 1u);
  // A negative bound keeps no report; reports off keep none either.
  handle(config_update("c2", R"({"config": {"offline_buffer.max_kib": -5}})"));
  // The report kept above is gone as soon as the bound turns negative, while the results of c1 and
  // c2 stay: the bound applies to reports, not to results.
  EXPECT_EQ(outbox->size(), 2u);  // the two results
  // The 1 counts the new report itself, dropped on arrival.
  EXPECT_EQ(outbox->keep(mqtt::KeptKind::report, "t", "x"), 1u);
  handle(config_update("c3", R"({"config": {"offline_buffer.max_kib": 4,
                                            "offline_buffer.telemetry": false}})"));
  EXPECT_FALSE(outbox->keeps(mqtt::KeptKind::report));
  // Three results and no report. Switching reports off doesn't stop results from being kept, even
  // with room for 4 KiB.
  EXPECT_EQ(outbox->size(), 3u);
}

// The second command has an empty id inside its payload, which counts as none, and an unknown key
// that would otherwise give a FAILED result. So both success and failure stay silent without an
// id, yet the first patch still reaches the file.
TEST_F(ConfigUpdateTest, WithoutACommandIdThePatchIsAppliedSilently) {
  connect();
  age_config_file();
  send(R"({"type": "CONFIG_UPDATE", "payload": {"config": {"thresholds": {"cpu_percent": 80}}}})");
  send(R"({"type": "config_update", "payload": {"command_id": "", "config": {"foo": 1}}})");
  EXPECT_EQ(parse_json(slurp(config_file()))["threshold_cpu_percent"], 80);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(count("quorvin.agent INFO: Handling command: CONFIG_UPDATE (command_id="), 2u);
}

// Differs from a "config" member of the wrong type, which is answered with FAILED: here the
// payload itself is an array or a string, so handling ends in an error before any patch is read,
// and even a command with an id gets no result.
TEST_F(ConfigUpdateTest, APayloadThatIsNotAnObjectEndsInTheSessionsErrorLine) {
  connect();
  age_config_file();
  const std::string before = slurp(config_file());
  send(config_update("c-1", R"([{"config": {"log_level": "DEBUG"}}])"));
  send(config_update("c-2", R"("config")"));
  EXPECT_EQ(count("quorvin.mqtt ERROR: Failed to process MQTT message: CONFIG_UPDATE payload is "
                  "not an object"),
            2u);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(slurp(config_file()), before);
}

TEST_F(ConfigUpdateTest, ASaveThatFailsLeavesTheValuesInMemoryAndPublishesNothing) {
  // A data folder below a regular file can never be created, root or not.
  test_support::spit(scratch / "file", "x");
  // Set after SetUp and before the agent exists, so the save made by the command is the one that
  // hits the impossible folder.
  set_data_dir_for_testing(scratch / "file" / "data");
  connect();
  send(config_update("c-1", R"({"config": {"llm": {"enabled": true}, "log_level": "DEBUG"}})"));
  agent->mqtt_client().disconnect();  // no handler runs past this point
  // Put back before the checks, once no handler can still be saving.
  set_data_dir_for_testing(data.path());

  const auto errors = [&] {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      if (line.find("quorvin.mqtt ERROR: Failed to process MQTT message: ") == 0) {
        out.push_back(line);
      }
    }
    return out;
  }();
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(logs.lines());
  // The error names the path that couldn't be used, so the log alone tells which folder is at
  // fault.
  EXPECT_NE(errors[0].find((scratch / "file").string()), std::string::npos) << errors[0];
  EXPECT_TRUE(events().empty());
  // Reloading comes after saving, so a failed save leaves the LLM layer as it was, still disabled,
  // although the record below already says enabled. The two disagree until a later reload.
  EXPECT_EQ(count(kReload), 0u);
  EXPECT_FALSE(agent->llm_assist().enabled());
  std::lock_guard hold(config.lock);
  EXPECT_TRUE(config.llm_enabled);
  EXPECT_EQ(config.log_level, "DEBUG");
}

// The main loop, in simulated time, sees a new interval at its next pass: the patch, arriving
// 4 s into the first sleep, ends that sleep (a real sleep is woken; this one returns), and
// the loop sleeps on to the new heartbeat's time.
TEST_F(ConfigUpdateTest, TheRunningLoopFollowsANewHeartbeatIntervalFromItsNextPass) {
  // With both intervals at 100, the first update check at 1060 is the earliest duty, so the loop
  // asks for a sleep of 60. The patch lands at 1004; the heartbeat is now due at 1000 + 30 = 1030,
  // which leaves 26 to sleep.
  config.heartbeat_interval = 100;
  config.telemetry_interval = 100;
  double now = 1000.0;
  int passes = 0;
  std::vector<double> sleeps;
  // A set, because a registration attempt and a heartbeat at the same simulated time would
  // otherwise be listed twice.
  std::set<double> inventories;  // registration attempts also take the inventory
  std::vector<double> telemetry;
  AgentSeams seams = quiet_seams();
  seams.update_check_on_loop_thread = true;  // simulated time: the loop waits for the check
  seams.now = [&] { return now; };
  seams.collect_system_info = [&] {
    inventories.insert(now);
    return Json::object({{"hostname", "h"}});
  };
  seams.collect_metrics = [&] {
    telemetry.push_back(now);
    return Json::object();
  };
  seams.sleep = [&](double seconds) {
    sleeps.push_back(seconds);
    // Only the first sleep sends the patch. Waiting for its result before returning ensures that
    // the new intervals are in the record when the loop wakes, so the test doesn't depend on real
    // timing.
    if (++passes == 1) {
      // start() brings the session up by itself, so the subscription may not exist yet when the
      // first sleep begins.
      EXPECT_TRUE(broker.wait_subscribed(kConfigDevice));
      platform->send_command(
          kConfigDevice, config_update("c-1", R"({"config": {"heartbeat_interval_seconds": "30", )"
                                              R"("telemetry_interval_seconds": 120}})"));
      EXPECT_TRUE(platform->wait_for(kConfigPrefix + "event", 1, 20s));
      seconds = 4;
    }
    now += seconds;
    // The stop comes from the sleep that starts at 1090 and ends at 1120, so no pass runs at 1120
    // and telemetry stays at its single entry.
    if (now >= 1100) agent->request_stop();
  };
  agent = std::make_unique<QuorvinAgent>(config, seams);
  agent->start();
  EXPECT_EQ(events(), (std::vector<std::string>{
                          result("c-1", "SUCCESS", "Applied 2 key(s)",
                                 R"({"effective": {"heartbeat_interval_seconds": 30, )"
                                 R"("telemetry_interval_seconds": 120}, "rejected_paths": []})")}));
  EXPECT_EQ(inventories, (std::set<double>{1000, 1030, 1060, 1090}));
  EXPECT_EQ(telemetry, (std::vector<double>{1000}));  // next one at 1120
  // Before the patch, the first update check at 1060 was the next duty; after it, the heartbeat.
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], 60);
  EXPECT_EQ(sleeps[1], 26);
  EXPECT_EQ(count(kReload), 0u);
}

// Commands change several settings together while the main loop runs its duties and saves the
// record now and then (as registration and staging do): neither the loop nor config.json ever
// holds part of a patch.
TEST_F(ConfigUpdateTest, PatchesArriveWholeWhileTheLoopRuns) {
  constexpr int kPatches = 40;
  // Makes every pass collect the inventory, which is where this test checks and saves the record.
  config.heartbeat_interval = 0;  // a duty on every pass
  // The three fields carry the same number throughout: m-0, p-0 and 0 now, then m-k, p-k and k
  // after patch k. A mix such as m-7 with p-6 shows a torn patch. Saving them below gives the
  // reader a complete file for its first read.
  config.llm_model = "m-0";
  config.llm_system_prompt = "p-0";
  config.threshold_cpu_percent = 0;
  age_config_file();

  // Atomic because the loop and reader threads write them while the test's own thread reads them
  // later.
  std::atomic<int> torn_in_memory{0}, torn_on_disk{0}, loop_passes{0}, file_reads{0};
  const auto consistent = [](const std::string& model, const std::string& prompt,
                             std::int64_t cpu) {
    return model == "m-" + std::to_string(cpu) && prompt == "p-" + std::to_string(cpu);
  };
  AgentSeams seams = quiet_seams();
  // A short real pause, so passes and incoming patches overlap many times.
  seams.sleep = [](double) { std::this_thread::sleep_for(2ms); };
  // Runs on the loop's thread. Holding the lock across check and save means the record can't
  // change between them, and that a patch applied field by field without the lock would be seen
  // here.
  seams.collect_system_info = [&] {
    {
      std::lock_guard hold(config.lock);
      if (!consistent(config.llm_model, config.llm_system_prompt, config.threshold_cpu_percent)) {
        ++torn_in_memory;
      }
      config.save();
    }
    ++loop_passes;
    return Json::object({{"hostname", "h"}});
  };
  agent = std::make_unique<QuorvinAgent>(config, seams);
  std::thread loop([&] { agent->start(); });
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) {
      // Reads without config.lock, as another process would, so whole content here depends on how
      // the file is replaced and not on the lock.
      const Json stored = parse_json(slurp(config_file()));
      if (!consistent(stored["llm_model"].get<std::string>(),
                      stored["llm_system_prompt"].get<std::string>(),
                      stored["threshold_cpu_percent"].get<std::int64_t>())) {
        ++torn_on_disk;
      }
      ++file_reads;
    }
  });

  ASSERT_TRUE(broker.wait_subscribed(kConfigDevice));
  for (int k = 1; k <= kPatches; ++k) {
    const std::string n = std::to_string(k);
    // For k = 7 this sends model m-7, prompt p-7 and cpu_percent 7 in one patch. There is no wait
    // between commands, so they queue up while the loop is saving.
    platform->send_command(kConfigDevice,
                           config_update("c-" + n, R"({"config": {"llm": {"model": "m-)" + n +
                                                       R"(", "system_prompt": "p-)" + n +
                                                       R"("}, "thresholds": )"
                                                       R"({"cpu_percent": )" +
                                                       n + "}}}"));
  }
  // Kept in a variable and asserted after the joins: leaving the test here with two joinable
  // threads would terminate the process.
  const bool answered = platform->wait_for(kConfigPrefix + "event", kPatches, 60s).has_value();
  // The loop is joined before the reader is told to stop, so the file is still being watched
  // during the loop's last save.
  agent->request_stop();
  loop.join();
  reading.store(false);
  reader.join();

  ASSERT_TRUE(answered) << events().size() << " results";
  EXPECT_EQ(torn_in_memory.load(), 0);
  EXPECT_EQ(torn_on_disk.load(), 0);
  // Guards against an empty success: zero torn states would prove nothing if the loop or the
  // reader had hardly run.
  EXPECT_GT(loop_passes.load(), 1);
  EXPECT_GT(file_reads.load(), 1);
  const Json stored = parse_json(slurp(config_file()));
  // The last patch, number 40, must be what remains on disk; a save of an older copy of the record
  // by the loop would leave a lower number.
  EXPECT_EQ(stored["threshold_cpu_percent"], kPatches);
  EXPECT_EQ(stored["llm_model"], "m-" + std::to_string(kPatches));
  // One reload per patch, since each one changes LLM keys; the loop's own saves cause none.
  EXPECT_EQ(count(kReload), static_cast<size_t>(kPatches));
}

}  // namespace
}  // namespace quorvin
