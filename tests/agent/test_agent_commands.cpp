// Commands from the platform, through a real broker with client-certificate TLS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "quorvin/agent/agent.hpp"
#include "quorvin/os/platform.hpp"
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
using test_support::TestPki;
using test_support::use_broker;

// Plays the platform's side of the conversation: a test sends a JSON command, waits until the
// agent's log shows it was taken, then compares what the device published and logged. The captured
// log is therefore both evidence and the signal that send() waits on, so rewording the two lines
// it counts would stall every send until its timeout. Answers are read back with payloads(). For
// reboots a fake program on PATH takes the place of the real one, so the arguments can be checked
// without restarting the machine.
const std::string kDevice = "dev-1";
// Repeats the id in kDevice, so the two must change together; a topic is this plus a segment, such
// as "orlimo/quorvin/dev-1/pong".
const std::string kPrefix = "orlimo/quorvin/dev-1/";

// A fake `shutdown` first on PATH that records its arguments, one per line.
class FakeShutdown {
 public:
  // An unset PATH is stored as an empty string, because std::string must not be built from a null
  // pointer. The script writes to args.tmp and then renames it, so wait_args() can't read a
  // half-written list.
  FakeShutdown() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    test_support::spit(dir_ / "shutdown", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" +
                                              (dir_ / "args").string() + ".tmp\"\nmv \"" +
                                              (dir_ / "args").string() + ".tmp\" \"" +
                                              (dir_ / "args").string() + "\"\n");
    // Without the execute bit the PATH lookup would pass over this file and could reach the
    // machine's real shutdown.
    std::filesystem::permissions(dir_ / "shutdown", std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  // Runs before dir_ is destroyed, so PATH doesn't point at a deleted folder.
  ~FakeShutdown() { ::setenv("PATH", old_path_.c_str(), 1); }
  // Polls 100 times, 50 ms apart, so about 5 s at most. A timeout gives nullopt, which compares
  // unequal to any expected text and fails the test there.
  std::optional<std::string> wait_args() const {
    for (int i = 0; i < 100; ++i) {
      if (std::filesystem::exists(dir_ / "args")) return test_support::slurp(dir_ / "args");
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  test_support::TempDir dir_;
  std::string old_path_;
};

class CommandTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the two MQTT peers go first, while the log, the
  // config, the broker and its certificates still exist.
  test_support::TempDataDir data;
  TestPki pki;
  Broker broker{pki};
  QuorvinConfig config;
  LogCapture logs{"DEBUG"};
  std::unique_ptr<QuorvinAgent> agent;
  std::unique_ptr<MqttPeer> platform;

  // The platform subscribes before the agent connects, so no early message is missed, and the last
  // wait keeps a test from sending a command before the agent can receive it. The agent's start()
  // isn't called: only the session runs, with no main loop.
  void SetUp() override {
    config.device_id = kDevice;
    use_broker(config, broker, pki);
    agent = std::make_unique<QuorvinAgent>(config, quiet_seams());
    platform = std::make_unique<MqttPeer>(pki, broker.port(), "platform");
    platform->subscribe_device(kDevice);
    agent->mqtt_client().connect();
    ASSERT_TRUE(agent->mqtt_client().wait_connected(10s));
    ASSERT_TRUE(broker.wait_subscribed(kDevice));
  }

  void TearDown() override {
    agent->mqtt_client().disconnect();
    // The platform override outlives the agent, so it is cleared here even for tests that didn't
    // set it.
    set_platform_for_testing(std::nullopt);
  }

  // Sends a command and waits until the agent has finished with it.
  void send(const std::string& command) {
    // Taken before sending, so a quick agent can't be missed. Both lines are counted because a
    // message that fails may end in the error line alone. The wait gives up after 200 × 25 ms = 5
    // s without failing; the caller's checks then show it.
    const size_t handled = count("Handling command") + count("Failed to process MQTT message");
    platform->send_command(kDevice, command);
    for (int i = 0; i < 200; ++i) {
      if (count("Handling command") + count("Failed to process MQTT message") > handled) break;
      std::this_thread::sleep_for(25ms);
    }
    // Let any answer travel back through the broker.
    std::this_thread::sleep_for(300ms);
  }

  size_t count(const std::string& fragment) const {
    size_t n = 0;
    for (const auto& line : logs.lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }

  // What the device published on one topic, after waiting for `expected` messages there.
  std::vector<Json> payloads(const std::string& segment, size_t expected = 0) const {
    // The outcome of the wait is ignored: a shortfall shows in the size or content the test
    // compares. With 0 the messages are read at once, so checks for silence rely on the pause at
    // the end of send().
    if (expected > 0) platform->wait_for(kPrefix + segment, expected, 20s);
    std::vector<Json> out;
    for (const auto& message : platform->messages_on(kPrefix + segment)) {
      out.push_back(parse_json(message.payload)["payload"]);
    }
    return out;
  }
};

// The type is matched whatever its case, the request_id is echoed, and a missing one becomes null.
// A command_id on a ping produces no result event.
TEST_F(CommandTest, PingIsAnsweredWithPongAndNoResult) {
  send(R"({"type": "ping", "request_id": "r-1"})");
  send(R"({"type": "PING", "command_id": "c-1"})");
  const auto pongs = payloads("pong", 2);
  ASSERT_EQ(pongs.size(), 2u);
  EXPECT_EQ(to_wire_json(pongs[0]), R"({"request_id": "r-1"})");
  EXPECT_EQ(to_wire_json(pongs[1]), R"({"request_id": null})");
  EXPECT_TRUE(payloads("event").empty());
  EXPECT_TRUE(logs.has("quorvin.agent INFO: Handling command: PING (command_id=c-1)"));
}

// Seven commands give six events, since the second carries no id and gets only the warning. The
// top-level id wins over the payload's, an empty one counts as absent and falls back to "inner",
// and the number 7 comes back as a number.
TEST_F(CommandTest, UnknownTypesAndCommandIds) {
  send(R"({"type": "selftest", "command_id": "c-1"})");
  send(R"({"type": "selftest"})");
  send(R"({"command_id": "c-2"})");
  send(R"({"type": "x", "payload": {"command_id": "from-payload"}})");
  send(R"({"type": "x", "command_id": "top", "payload": {"command_id": "inner"}})");
  send(R"({"type": "x", "command_id": "", "payload": {"command_id": "inner"}})");
  send(R"({"type": "x", "command_id": 7})");
  const auto events = payloads("event", 6);
  std::vector<std::string> rendered;
  for (const auto& e : events) rendered.push_back(to_wire_json(e));
  EXPECT_EQ(rendered,
            (std::vector<std::string>{
                R"({"event_type": "COMMAND_RESULT", "command_id": "c-1", "command": "SELFTEST", )"
                R"("status": "FAILED", "message": "Unknown command type: SELFTEST"})",
                R"({"event_type": "COMMAND_RESULT", "command_id": "c-2", "command": "", )"
                R"("status": "FAILED", "message": "Unknown command type: "})",
                R"({"event_type": "COMMAND_RESULT", "command_id": "from-payload", "command": "X", )"
                R"("status": "FAILED", "message": "Unknown command type: X"})",
                R"({"event_type": "COMMAND_RESULT", "command_id": "top", "command": "X", )"
                R"("status": "FAILED", "message": "Unknown command type: X"})",
                R"({"event_type": "COMMAND_RESULT", "command_id": "inner", "command": "X", )"
                R"("status": "FAILED", "message": "Unknown command type: X"})",
                R"({"event_type": "COMMAND_RESULT", "command_id": 7, "command": "X", )"
                R"("status": "FAILED", "message": "Unknown command type: X"})"}));
  EXPECT_EQ(count("quorvin.agent WARNING: Unknown command type: SELFTEST"), 2u);
}

// Neither message gets a result, although the first has a command_id: the failure is caught in the
// session and only logged.
TEST_F(CommandTest, ATypeThatIsNotATextEndsInTheSessionsErrorLine) {
  send(R"({"type": 5, "command_id": "c-1"})");
  send(R"({"type": "x", "payload": [1]})");
  EXPECT_EQ(count("quorvin.mqtt ERROR: Failed to process MQTT message: "), 2u);
  EXPECT_TRUE(payloads("event").empty());
  send(R"({"type": "ping"})");  // the session goes on
  EXPECT_EQ(payloads("pong", 1).size(), 1u);
}

TEST_F(CommandTest, RebootStartsTheSystemsShutdownWithoutAResult) {
  for (const auto& [platform_name, expected] : std::vector<std::pair<std::string, std::string>>{
           {"linux", "-r\n+0\n"}, {"win32", "/r\n/t\n5\n"}}) {
    // Made anew for each platform: a fresh folder has no args file, so the second pass can't read
    // the first one's arguments.
    FakeShutdown shutdown;
    set_platform_for_testing(platform_name);
    send(R"({"type": "reboot", "command_id": "c-9"})");
    EXPECT_EQ(shutdown.wait_args(), expected) << platform_name;
  }
  EXPECT_TRUE(payloads("event").empty());
  EXPECT_EQ(count("quorvin.agent WARNING: Reboot command received — rebooting in 5 seconds"), 2u);
}

}  // namespace
}  // namespace quorvin
