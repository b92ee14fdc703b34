// The MQTT session: the envelope and event wrapper, the checks every inbound command passes,
// and whole sessions against a real mosquitto broker on loopback.
#include "quorvin/common/utc_time.hpp"
#include "quorvin/mqtt/session.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quorvin/common/errors.hpp"
#include "quorvin/mqtt/command.hpp"
#include "quorvin/mqtt/envelope.hpp"
#include "support/broker.hpp"
#include "support/log_capture.hpp"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using test_support::Broker;
using test_support::BrokerOptions;
using test_support::LogCapture;
using test_support::MqttPeer;
using test_support::TestPki;

// The id is also the last segment of PREFIX, stands literally in the expected envelopes, and is
// the client id the tests look for in the broker's log ("as d-1"). Changing it here alone breaks
// those checks.
const std::string DEVICE = "d-1";
const std::string PREFIX = "orlimo/quorvin/d-1";
// A captured line is compared as logger, level, colon and text. The dash is a multi-byte UTF-8
// character that has to match the logged one exactly. Tests use this line as the proof that a
// publish made without a connection was dropped rather than queued.
const std::string SKIP_HEARTBEAT =
    "quorvin.mqtt DEBUG: MQTT not connected — skipping publish of HEARTBEAT";

// The microseconds are added to the seconds, so a moment before 1970 is written with the second
// below it: at(-1, 500000) is half a second before the epoch, 23:59:59.5.
std::chrono::system_clock::time_point at(std::int64_t seconds, std::int64_t micros = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                               std::chrono::microseconds(micros));
}

// ---------------------------------------------------------------------------------------------
// Envelope and event wrapper, byte for byte

TEST(UtcTimestamp, MicrosecondsWithOffsetAndNoFractionAtAWholeSecond) {
  // 1767323045 is 2026-01-02 03:04:05 UTC. The fraction is either absent or six digits, padded
  // with zeros, so 1 microsecond gives ".000001". The last row needs the second rounded down, not
  // towards zero: -0.5 s is second -1 plus 500000 microseconds, where cutting towards zero would
  // give second 0 and a negative fraction.
  const std::pair<std::chrono::system_clock::time_point, const char*> table[] = {
      {at(1767323045), "2026-01-02T03:04:05+00:00"},
      {at(1767323045, 123456), "2026-01-02T03:04:05.123456+00:00"},
      {at(1767323045, 1), "2026-01-02T03:04:05.000001+00:00"},
      {at(0), "1970-01-01T00:00:00+00:00"},
      {at(951868799, 999999), "2000-02-29T23:59:59.999999+00:00"},
      {at(-1, 500000), "1969-12-31T23:59:59.500000+00:00"},
  };
  for (const auto& [when, text] : table) EXPECT_EQ(utc_timestamp(when), text);
  // Finer than a microsecond is cut, not rounded.
  EXPECT_EQ(utc_timestamp(at(1767323045) + std::chrono::nanoseconds(999)),
            "2026-01-02T03:04:05+00:00");
}

// A command's time stamp read back: the envelope's own form, other offsets, and what is refused.
TEST(UtcTimestamp, ReadBackInTheEnvelopesFormAndOtherOffsets) {
  // The offset is subtracted to reach UTC: 05:04:05+02:00 is 03:04:05, and 22:34:05-04:30 on the
  // first is 27:04:05, which is 03:04:05 on the second. A short fraction is scaled, so ".5" means
  // 500000 microseconds. Refused are a missing offset or one without its colon, an empty or
  // seven-digit fraction, a day that does not exist, hour 24 and a trailing space. Year 9999 is
  // well formed, but it lies beyond what a 64-bit count of nanoseconds can hold, which ends in
  // 2262.
  const std::pair<const char*, std::optional<std::chrono::system_clock::time_point>> table[] = {
      {"2026-01-02T03:04:05+00:00", at(1767323045)},
      {"2026-01-02T03:04:05.123456+00:00", at(1767323045, 123456)},
      {"2026-01-02T03:04:05.5Z", at(1767323045, 500000)},
      {"2026-01-02T05:04:05+02:00", at(1767323045)},
      {"2026-01-01T22:34:05-04:30", at(1767323045)},
      {"2000-02-29T23:59:59.999999+00:00", at(951868799, 999999)},
      {"2026-01-02 03:04:05+00:00", std::nullopt},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-01-02T03:04:05.+00:00", std::nullopt},
      {"2026-01-02T03:04:05.1234567+00:00", std::nullopt},
      {"2026-02-30T03:04:05+00:00", std::nullopt},
      {"2026-01-02T24:00:00+00:00", std::nullopt},
      {"2026-01-02T03:04:05+0000", std::nullopt},
      {"2026-01-02T03:04:05+00:00 ", std::nullopt},
      {"9999-01-02T03:04:05+00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, when] : table) EXPECT_EQ(parse_utc_timestamp(text), when) << text;
  // The text carries nothing finer than a microsecond. Without cutting the clock's value first,
  // the round trip could come back up to 999 ns short and the comparison would fail.
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  EXPECT_EQ(parse_utc_timestamp(utc_timestamp(now)), now);
}

TEST(Envelope, ExactBytes) {
  const Json payload = Json::parse(R"({"name": "caf\u00e9", "n": 3, "ok": true, "none": null,
                                       "list": [1, "\ud83d\ude00"], "nested": {"b": 1, "a": 2}})");
  EXPECT_EQ(to_wire_json(make_envelope("d-1", "Heartbeat", payload, at(1767323045, 120000))),
            R"({"v": 1, "ts": "2026-01-02T03:04:05.120000+00:00", "device_id": "d-1", )"
            R"("type": "Heartbeat", "payload": {"name": "caf\u00e9", "n": 3, "ok": true, )"
            R"("none": null, "list": [1, "\ud83d\ude00"], "nested": {"b": 1, "a": 2}}})");
  // An empty payload is still written, as {}, and a whole second leaves the fraction out of "ts".
  // The type appears in the letter case the caller used, here and in "Heartbeat" above.
  EXPECT_EQ(to_wire_json(make_envelope("d-1", "PONG", Json::object(), at(1767323045))),
            R"({"v": 1, "ts": "2026-01-02T03:04:05+00:00", "device_id": "d-1", "type": "PONG", )"
            R"("payload": {}})");
}

TEST(EventPayload, EventTypeFirstAndReplacedInPlace) {
  // The event name is put in upper case, and "event_type" comes first. A payload with its own
  // "event_type" wins: in the second row its "x" takes over the value, not upper-cased, while the
  // key stays in front and is not repeated at the payload's position.
  const std::tuple<const char*, const char*, const char*> table[] = {
      {"update_available", R"({"target_version": "0.3.0", "running_version": "0.2.1"})",
       R"({"event_type": "UPDATE_AVAILABLE", "target_version": "0.3.0", "running_version": "0.2.1"})"},
      {"COMMAND_RESULT", R"({"command_id": "c1", "event_type": "x", "status": "SUCCESS"})",
       R"({"event_type": "x", "command_id": "c1", "status": "SUCCESS"})"},
      {"Update_Applied", "{}", R"({"event_type": "UPDATE_APPLIED"})"},
  };
  for (const auto& [type, payload, expected] : table) {
    EXPECT_EQ(to_wire_json(make_event_payload(type, Json::parse(payload))), expected) << type;
  }
}

// ---------------------------------------------------------------------------------------------
// Inbound command checks, shared by the PING fast path and the command thread

// Each text: accepted as a command (with whether it is a PING), or refused with this fragment.
TEST(ParseCommand, AcceptsObjectsAndRecognisesPingInAnyLetterCase) {
  // The object counts as one level and depth - 1 arrays are wrapped around it, so nested(3) is
  // [[{...}]], with an array outermost.
  const auto nested = [](std::size_t depth) {
    return std::string(depth - 1, '[') + R"({"type": "ping"})" + std::string(depth - 1, ']');
  };
  // The outer object adds one level. nested_in(MAX_COMMAND_DEPTH - 1) is therefore exactly at the
  // limit and accepted, and nested_in(MAX_COMMAND_DEPTH) is one beyond it. The expected message
  // names 256, so a change of the limit has to be made here too.
  const auto nested_in = [&](std::size_t depth) { return R"({"x": )" + nested(depth) + "}"; };
  // A type that is missing or not a string is no PING, but no error either. Brackets inside a
  // string do not count as nesting, even after an escaped quote, hence the row with 1000 of them.
  // The last row is both cut off inside a character and unterminated JSON; that the UTF-8 error is
  // reported shows the bytes are checked before the syntax. In refused rows the PING flag is not
  // looked at.
  const std::tuple<std::string, bool, std::string> table[] = {
      {R"({"type": "PING", "request_id": "r"})", true, ""},
      {R"({"type": "pInG"})", true, ""},
      {R"({"type": "ping "})", false, ""},
      {R"({"type": "reboot"})", false, ""},
      {R"({"type": 5})", false, ""},
      {R"({"request_id": "r"})", false, ""},
      {"{}", false, ""},
      {nested_in(mqtt::MAX_COMMAND_DEPTH - 1), false, ""},
      {nested_in(mqtt::MAX_COMMAND_DEPTH), false, "nested deeper than 256 levels"},
      {R"({"s": ")" + std::string(1000, '[') + R"(\"[", "type": "ping"})", true, ""},
      {nested(3), false, "expected a JSON object, got array"},
      {"\"PING\"", false, "expected a JSON object, got string"},
      {"{\"type\": \"ping\xed\xa0\x80\"}", false,
       "invalid UTF-8: byte 0xed at position 14: invalid continuation byte"},
      {"{\"a\": \"\xe2\x82", false,
       "invalid UTF-8: byte 0xe2 at position 7: unexpected end of data"},
  };
  for (const auto& [text, ping, error] : table) {
    SCOPED_TRACE(text.substr(0, 60));
    if (error.empty()) {
      const Json command = mqtt::parse_command(text);
      EXPECT_EQ(mqtt::is_ping(command), ping);
    } else {
      // ADD_FAILURE records the failure and carries on, so an accepted text is reported here
      // without reaching the handler. An exception of another type is not caught, and the test
      // framework reports that as a failure as well.
      try {
        mqtt::parse_command(text);
        ADD_FAILURE() << "accepted";
      } catch (const ValueError& failure) {
        EXPECT_NE(std::string(failure.what()).find(error), std::string::npos) << failure.what();
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Sessions against a real broker

// The envelope as received, with its time stamp checked and replaced by "TS".
std::string without_ts(const std::string& text) {
  // The fraction may be missing, because a publish can fall on a whole second, but if present it
  // must have six digits. A text that does not match is reported and returned unchanged, so the
  // caller's comparison fails too. The expression is static because building a std::regex is
  // costly.
  static const std::regex ts(R"("ts": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00")");
  EXPECT_TRUE(std::regex_search(text, ts)) << text;
  return std::regex_replace(text, ts, R"("ts": "TS")");
}

// Records the commands handed to the session's callback.
struct Commands {
  // Mutable, so that the waiting and reading methods can be const and still lock.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Json> received;

  // The callback holds a plain pointer to this object, which must therefore outlive the client.
  // The tests declare their Commands before the client, so that the client is destroyed first.
  CommandCallback callback() {
    return [this](const Json& command) { add(command); };
  }
  void add(const Json& command) {
    {
      std::lock_guard lock(mutex);
      received.push_back(command);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a mutex
    // that is still held.
    changed.notify_all();
  }
  // True once at least `count` commands have come, false when the time runs out. More than `count`
  // passes as well, so a test that must rule out extra commands compares all() or its size
  // afterwards.
  bool wait_count(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return received.size() >= count; });
  }
  // Returns a copy taken under the lock: the session's thread may append at any moment, and a
  // reference into the vector could dangle when it grows.
  std::vector<Json> all() const {
    std::lock_guard lock(mutex);
    return received;
  }
};

// The certificates are shared by the whole suite, while the log capture is a member and so starts
// afresh for each test. As a member it also outlives the clients a test body creates, and catches
// what they log while they are being destroyed.
class MqttSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  // Resetting the pointer keeps it from dangling between runs: with --gtest_repeat the suite is
  // set up again in the same process.
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Reads the shared certificate directory through pki_, so it may be called only between the
  // suite's set-up and its tear-down.
  static std::string pem(const std::string& name) { return (*pki_ / name).string(); }

  // Short back-off, so that retries come within a test's patience.
  static MqttOptions options() {
    // With doubling steps the longest waits are 200, 400, 800 and then 1000 ms.
    // DisconnectWhileDownSendsNothingAndStopsRetrying sleeps 1500 ms on the strength of this cap,
    // so a higher cap needs a longer sleep there.
    MqttOptions options;
    options.retry_first = 200ms;
    options.retry_cap = 1s;
    return options;
  }

  // The endpoint is also the name the broker's certificate is checked against, so "localhost"
  // cannot be swapped for an address without a certificate that covers it. Tests with other
  // timings or a resolver of their own build the client directly.
  std::unique_ptr<QuorvinMQTTClient> make_client(int port, CommandCallback callback = {},
                                                 const std::string& endpoint = "localhost") {
    return std::make_unique<QuorvinMQTTClient>(
        MqttSettings{endpoint, port, DEVICE, pem("client.pem"), pem("client.key"), pem("ca.pem")},
        std::move(callback), options());
  }

  // The log lines of one level and logger whose text starts with `start`.
  int count_lines(const std::string& start) const {
    int count = 0;
    // With a start position of 0, rfind can match only at the beginning of the line, so this is a
    // prefix test that does not search the rest.
    for (const auto& line : log_.lines()) count += line.rfind(start, 0) == 0 ? 1 : 0;
    return count;
  }

  static TestPki* pki_;
  // DEBUG is needed because skipped publishes, successful publishes and repeated connection
  // failures are logged at that level, and the tests check for them.
  LogCapture log_{"DEBUG"};
};

TestPki* MqttSession::pki_ = nullptr;

TEST_F(MqttSession, PublishesEnvelopesOnTheDeviceTopics) {
  Broker broker(*pki_);
  MqttPeer peer(*pki_, broker.port());
  // The peer subscribes before anything is published. The messages are not retained, so a later
  // subscriber would miss them.
  peer.subscribe_device(DEVICE);
  auto client = make_client(broker.port());
  EXPECT_EQ(client->topic_prefix(), PREFIX);
  client->connect();
  // Being connected and being subscribed are separate steps, so both are awaited. The log checks
  // below would otherwise race with the session's own thread.
  ASSERT_TRUE(client->wait_connected(10s));
  ASSERT_TRUE(log_.wait_for("Subscribed to " + PREFIX + "/commands"));
  EXPECT_TRUE(log_.has("quorvin.mqtt INFO: Connecting to MQTT broker localhost:" +
                       std::to_string(broker.port())));
  EXPECT_TRUE(log_.has("quorvin.mqtt INFO: Connected to MQTT broker"));
  EXPECT_TRUE(log_.has("quorvin.mqtt INFO: Subscribed to " + PREFIX + "/commands"));

  client->publish("HEARTBEAT", Json{{"host", "caf\xc3\xa9"}, {"n", 1}});
  // The topic uses the type in lower case while the envelope keeps it as given, so this message
  // joins "HEARTBEAT" on /heartbeat. That is why two are awaited there.
  client->publish("Heartbeat", Json::object());
  client->publish_event("update_available",
                        Json{{"target_version", "0.3.0"}, {"running_version", "0.2.1"}});
  const auto heartbeats = peer.wait_for(PREFIX + "/heartbeat", 2);
  ASSERT_TRUE(heartbeats);
  EXPECT_EQ(without_ts((*heartbeats)[0].payload),
            R"({"v": 1, "ts": "TS", "device_id": "d-1", "type": "HEARTBEAT", )"
            R"("payload": {"host": "caf\u00e9", "n": 1}})");
  EXPECT_EQ(without_ts((*heartbeats)[1].payload),
            R"({"v": 1, "ts": "TS", "device_id": "d-1", "type": "Heartbeat", "payload": {}})");
  // A retained heartbeat would be replayed by the broker to later subscribers, and a device long
  // gone would look alive.
  EXPECT_FALSE((*heartbeats)[0].retain);
  const auto events = peer.wait_for(PREFIX + "/event");
  ASSERT_TRUE(events);
  EXPECT_EQ(without_ts((*events)[0].payload),
            R"({"v": 1, "ts": "TS", "device_id": "d-1", "type": "EVENT", "payload": )"
            R"({"event_type": "UPDATE_AVAILABLE", "target_version": "0.3.0", )"
            R"("running_version": "0.2.1"}})");
  EXPECT_TRUE(log_.has("quorvin.mqtt DEBUG: Published Heartbeat to " + PREFIX + "/heartbeat"));
  EXPECT_TRUE(log_.has("quorvin.mqtt DEBUG: Published EVENT to " + PREFIX + "/event"));

  // The broker saw an MQTT 3.1.1 session with the device id as client id, keep-alive 60 s and
  // no user name.
  EXPECT_EQ(broker.log_count("as d-1 (p2, c1, k60)."), 1) << broker.log();
}

TEST_F(MqttSession, CommandsReachTheCallbackAndBadOnesAreDropped) {
  Broker broker(*pki_);
  MqttPeer peer(*pki_, broker.port());
  Commands commands;
  // Set by the test's thread and read by the session's, hence atomic. The exchange reads and
  // clears it in one step, so exactly one command fails for each time it is set.
  std::atomic<bool> fail_next{false};
  auto client = make_client(broker.port(), [&](const Json& command) {
    if (fail_next.exchange(false)) throw std::runtime_error("handler broke");
    commands.add(command);
  });
  client->connect();
  // Awaited at the broker rather than in the client's log: an unretained command sent before the
  // subscription stands there would simply be lost.
  ASSERT_TRUE(broker.wait_subscribed(DEVICE));

  peer.send_command(DEVICE, R"({"type": "ping", "request_id": "r-1", "x": [1, 2]})");
  ASSERT_TRUE(commands.wait_count(1));
  EXPECT_EQ(commands.all()[0],
            Json::parse(R"({"type": "ping", "request_id": "r-1", "x": [1, 2]})"));
  // The first key is still the one sent first, so the order of a command's members survives
  // parsing.
  EXPECT_EQ(commands.all()[0].begin().key(), "type");
  EXPECT_TRUE(log_.has("quorvin.mqtt INFO: Received command: ping"));

  // Positions count bytes from 0. In the first row the text up to and including "ping" takes 14
  // bytes, so the bad byte is at 14. In the second, 0xc3 starts a two-byte character but 0x28
  // cannot continue it, and the error points at the start, position 0. An empty message is a
  // syntax error, not an empty command.
  const std::pair<std::string, std::string> bad[] = {
      {std::string("{\"type\": \"ping\xff\"}"),
       "invalid UTF-8: byte 0xff at position 14: invalid start byte"},
      {"\xc3\x28", "invalid UTF-8: byte 0xc3 at position 0: invalid continuation byte"},
      {"not json", "syntax error"},
      {"[1, 2]", "expected a JSON object, got array"},
      {"", "unexpected end of input"},
  };
  for (const auto& [bytes, description] : bad) {
    // Without clearing, the failure line of the previous row would satisfy the wait at once and
    // the row would be checked against the wrong log.
    log_.clear();
    peer.send_command(DEVICE, bytes);
    ASSERT_TRUE(log_.wait_for("Failed to process MQTT message: ")) << description;
    EXPECT_TRUE(log_.contains(description)) << description;
    EXPECT_FALSE(log_.contains("Received command")) << description;
  }

  // An empty object has no type; a failing handler is logged and the next command handled.
  log_.clear();
  peer.send_command(DEVICE, "{}");
  ASSERT_TRUE(commands.wait_count(2));
  EXPECT_EQ(commands.all()[1], Json::object());
  EXPECT_TRUE(log_.has("quorvin.mqtt INFO: Received command: unknown"));
  // Raised before the command is sent, so that it is this command that fails. The handler throws
  // before it records anything, which leaves two commands recorded and makes "reboot" the third.
  fail_next = true;
  peer.send_command(DEVICE, R"({"type": 5})");
  ASSERT_TRUE(log_.wait_for("Failed to process MQTT message: handler broke"));
  EXPECT_TRUE(log_.has("quorvin.mqtt INFO: Received command: 5"));
  peer.send_command(DEVICE, R"({"type": "reboot"})");
  ASSERT_TRUE(commands.wait_count(3));
  EXPECT_EQ(commands.all()[2]["type"], "reboot");
  EXPECT_TRUE(client->is_connected());
  // Three in all: the ping, the empty object and the reboot. None of the malformed messages and
  // not the one whose handler threw.
  EXPECT_EQ(commands.all().size(), 3u);
}

TEST_F(MqttSession, SlowCommandDoesNotHoldBackPublishesAndLaterCommandsWait) {
  Broker broker(*pki_);
  MqttPeer peer(*pki_, broker.port());
  peer.subscribe_device(DEVICE);
  std::mutex mutex;
  std::condition_variable changed;
  // This flag, the counters and the order are plain variables shared by the handler and the test,
  // and are touched only under the mutex.
  bool release = false;
  int running = 0, most_running = 0;
  std::vector<std::string> order;
  // The handler needs the client, which does not exist yet when the lambda is written. The pointer
  // is filled in before connect(), hence before any command can arrive.
  QuorvinMQTTClient* session = nullptr;
  auto client = make_client(broker.port(), [&](const Json& command) {
    {
      // The block ends the lock before the slow part. Holding it across the publish and the wait
      // would deadlock, since the same mutex is locked again there and by the test.
      std::lock_guard lock(mutex);
      // Counts handlers that overlap. If commands run one at a time, `running` never goes above 1,
      // and neither does its recorded maximum.
      most_running = std::max(most_running, ++running);
      order.push_back(command["id"].get<std::string>());
    }
    if (command["id"] == "slow") {
      // Like a long download: answer first, then work.
      session->publish("PONG", Json{{"request_id", "slow"}});
      std::unique_lock lock(mutex);
      // The wait has a limit so that a test which ends early on a failed assertion does not leave
      // the handler blocked for good.
      changed.wait_for(lock, 20s, [&] { return release; });
    }
    std::lock_guard lock(mutex);
    --running;
  });
  session = client.get();
  client->connect();
  ASSERT_TRUE(broker.wait_subscribed(DEVICE));

  // The three pings arrive while "slow" is in hand. They must queue behind it: a PING answered out
  // of turn would show up in the order as overtaking.
  peer.send_command(DEVICE, R"({"type": "update", "id": "slow"})");
  for (int k = 1; k <= 3; ++k) {
    peer.send_command(DEVICE, R"({"type": "ping", "id": ")" + std::to_string(k) + R"("})");
  }
  // The handler's own answer and the main thread's heartbeat leave while it still works.
  EXPECT_TRUE(peer.wait_for(PREFIX + "/pong"));
  client->publish("HEARTBEAT", Json::object());
  EXPECT_TRUE(peer.wait_for(PREFIX + "/heartbeat"));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, std::vector<std::string>{"slow"});
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(log_.wait_for("Received command: ping"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polled, because the handler signals nothing when it ends. If the deadline passes, the loop
  // just stops and the checks below report the order reached so far.
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex);
      if (order.size() == 4 && running == 0) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"slow", "1", "2", "3"}));
  EXPECT_EQ(most_running, 1);
}

TEST_F(MqttSession, RetainedCommandIsDropped) {
  Broker broker(*pki_);
  MqttPeer peer(*pki_, broker.port());
  // Sent before the client exists, so the broker stores it and hands it over with the retain flag
  // as soon as the session subscribes.
  peer.send_command(DEVICE, R"({"type": "reboot"})", /*retain=*/true);
  Commands commands;
  auto client = make_client(broker.port(), commands.callback());
  client->connect();
  ASSERT_TRUE(log_.wait_for("retained message"));
  EXPECT_TRUE(log_.has("quorvin.mqtt WARNING: Dropped a retained message on " + PREFIX +
                       "/commands: a retained message is not a command"));
  // An ordinary command afterwards shows that the session still works. As it was sent later,
  // finding it alone in the list shows that the reboot did not reach the callback.
  peer.send_command(DEVICE, R"({"type": "ping"})");
  ASSERT_TRUE(commands.wait_count(1));
  EXPECT_EQ(commands.all(), (std::vector<Json>{Json{{"type", "ping"}}}));
}

// Each case: the session cannot (or must not) connect; its line is logged and nothing leaves.
struct FailureCase {
  const char* name;
  std::string endpoint = "localhost";
  // A bare name is looked up among the test certificates; an absolute path or an empty string is
  // passed on as it is.
  std::string cert = "client.pem", key = "client.key", ca = "ca.pem";
  BrokerOptions broker;
  // Each line is awaited on its own, so their order in the log is not checked.
  std::vector<std::string> lines;  // exact lines, or prefixes ending in "…"
  // False where the settings alone already rule out a session: the broker must then see no
  // connection from the client at all.
  bool tries_to_connect = true;
};

TEST_F(MqttSession, FailureMatrix) {
  const std::string missing = (*pki_ / "nowhere.pem").string();
  const std::string garbage = (*pki_ / "garbage.pem").string();
  // The file exists and has the frame of a PEM certificate, so the failure comes from its content
  // and not from a missing file.
  test_support::spit(garbage,
                     "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  const std::string not_connected =
      "quorvin.mqtt WARNING: Cannot connect to MQTT: the MQTT client "
      "library or the broker endpoint is not available";
  const std::string not_populated =
      "quorvin.mqtt WARNING: MQTT certificate paths are not populated — register first; the "
      "agent will not connect to MQTT";
  std::vector<FailureCase> cases;
  // Each case starts from the defaults, which describe a session that would succeed, and the edit
  // changes just what the case is about.
  auto add = [&](const char* name, const std::function<void(FailureCase&)>& edit) {
    FailureCase c;
    c.name = name;
    edit(c);
    cases.push_back(c);
  };
  const std::string cert_missing =
      "quorvin.mqtt ERROR: Cert file missing: [Errno 2] No such file "
      "or directory: '" +
      missing + "'. Agent will not connect until register completes.";
  const std::string tls_failed =
      "quorvin.mqtt ERROR: MQTT connection failed: certificate verify failed: ";
  add("empty endpoint", [&](FailureCase& c) {
    c.endpoint = "";
    c.lines = {
        "quorvin.mqtt WARNING: No MQTT endpoint configured — register first, then "
        "restart the agent",
        not_connected};
    c.tries_to_connect = false;
  });
  for (const char* which : {"cert", "key", "ca"}) {
    // The edit runs inside add(), before the loop moves on, so capturing `which` by reference is
    // sound. The nested choice yields the member itself, not a copy, and therefore empties exactly
    // one of the three paths.
    add(which, [&](FailureCase& c) {
      (which == std::string("cert") ? c.cert : which == std::string("key") ? c.key : c.ca) = "";
      c.lines = {not_populated, not_connected};
      c.tries_to_connect = false;
    });
  }
  add("missing certificate file", [&](FailureCase& c) {
    c.cert = missing;
    c.lines = {cert_missing, not_connected};
    c.tries_to_connect = false;
  });
  add("missing CA file", [&](FailureCase& c) {
    c.ca = missing;
    c.lines = {cert_missing};
    c.tries_to_connect = false;
  });
  add("key of another certificate", [&](FailureCase& c) {
    c.key = "stray.key";
    c.lines = {"quorvin.mqtt ERROR: Failed to build SSL context for MQTT: private key " +
                   pem("stray.key") + " does not match certificate " + pem("client.pem") +
                   ": key values mismatch",
               not_connected};
    c.tries_to_connect = false;
  });
  add("certificate that does not parse", [&](FailureCase& c) {
    c.cert = garbage;
    c.lines = {
        "quorvin.mqtt ERROR: Failed to build SSL context for MQTT: cannot load client "
        "certificate " +
        garbage + ": …"};
    c.tries_to_connect = false;
  });
  add("broker certificate from an unknown CA", [&](FailureCase& c) {
    c.broker.server_cert = "other-server.pem";
    c.broker.server_key = "other-server.key";
    c.lines = {tls_failed + "unable to get local issuer certificate"};
  });
  // Here the issuer's name is known, so finding the CA by name is not enough to refuse the
  // certificate; its key has to be checked. The reason is left open after the common beginning.
  add("broker certificate from a CA with the same name", [&](FailureCase& c) {
    c.broker.server_cert = "fake-server.pem";
    c.broker.server_key = "fake-server.key";
    c.lines = {tls_failed + "…"};
  });
  add("broker certificate for another host name", [&](FailureCase& c) {
    c.broker.server_cert = "wronghost.pem";
    c.broker.server_key = "wronghost.key";
    c.lines = {tls_failed + "hostname mismatch"};
  });
  // With an address as the endpoint, the certificate is checked against the address instead of a
  // host name, which gives a different reason from the case above.
  add("broker certificate for another address", [&](FailureCase& c) {
    c.endpoint = "127.0.0.1";
    c.broker.server_cert = "wronghost.pem";
    c.broker.server_key = "wronghost.key";
    c.lines = {tls_failed + "IP address mismatch"};
  });
  // The TLS handshake succeeds here. The refusal comes one layer up, in the broker's CONNACK,
  // where code 5 means "not authorized" in MQTT 3.1.1.
  add("broker refuses with code 5", [&](FailureCase& c) {
    c.broker.refuse_clients = true;
    c.lines = {"quorvin.mqtt ERROR: MQTT connection failed with code 5"};
  });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one capture and several expect the same lines, so what an earlier case
    // logged must not count for this one.
    log_.clear();
    Broker broker(*pki_, c.broker);
    // Where the broker accepts clients of the test CA, a peer watches the device's topics.
    std::optional<MqttPeer> peer;
    // Elsewhere the peer could not connect either: it would meet the same bad certificate or the
    // same refusal.
    if (c.broker.server_cert == "server.pem" && !c.broker.refuse_clients) {
      peer.emplace(*pki_, broker.port());
      peer->subscribe_device(DEVICE);
    }

    // The empty string has to stay empty. Joined to the directory it would name the directory
    // itself, and the case of an unset path would not be tested.
    auto resolve = [&](const std::string& name) {
      return name.empty() || name[0] == '/' ? name : pem(name);
    };
    QuorvinMQTTClient client(MqttSettings{c.endpoint, broker.port(), DEVICE, resolve(c.cert),
                                          resolve(c.key), resolve(c.ca)},
                             {}, options());
    client.connect();
    for (const auto& line : c.lines) {
      // The mark "…" takes three bytes in UTF-8, hence the 3 here and in the cut below. What
      // remains is searched for as a fragment, while a line without the mark must also be present
      // as a whole.
      const bool prefix = line.size() >= 3 && line.substr(line.size() - 3) == "…";
      const std::string text = prefix ? line.substr(0, line.size() - 3) : line;
      ASSERT_TRUE(log_.wait_for(text)) << text;
      if (!prefix) {
        EXPECT_TRUE(log_.has(text)) << text;
      }
    }
    client.publish("HEARTBEAT", Json::object());
    client.publish_event("update_applied", Json::object());
    EXPECT_TRUE(log_.has(SKIP_HEARTBEAT));
    EXPECT_TRUE(log_.has("quorvin.mqtt DEBUG: MQTT not connected — skipping publish of EVENT"));
    if (c.broker.refuse_clients) {
      // It keeps being refused, with its back-off, and never subscribes.
      EXPECT_TRUE(log_.wait_for("MQTT connection failed with code 5", 100));
      EXPECT_GE(broker.log_count("Sending CONNACK to 127.0.0.1 (0, 5)"), 1) << broker.log();
    }
    // Stopped before the checks for absent lines, so that these also cover what the stop itself
    // might log, such as a disconnect reported as unexpected.
    client.disconnect();
    EXPECT_FALSE(log_.contains("Connected to MQTT broker"));
    EXPECT_FALSE(log_.contains("Subscribed to"));
    EXPECT_FALSE(log_.contains("Published"));
    EXPECT_FALSE(log_.contains("Unexpected MQTT disconnect"));
    // However many attempts fail, at most one is logged as an error. The count is 0 where the
    // client did not try.
    EXPECT_LE(count_lines("quorvin.mqtt ERROR: MQTT connection failed: "), 1);
    if (peer) {
      EXPECT_TRUE(peer->messages().empty());
    }
    if (!c.tries_to_connect) {
      // The peer's own connection is the one that is allowed; a second would be the client's.
      EXPECT_EQ(broker.log_count("New connection from"), peer ? 1 : 0);
    }
  }
}

TEST_F(MqttSession, BrokerDownAtConnectIsRetriedUntilItComesUp) {
  // The port is already settled but nothing listens on it, so the kernel refuses the first
  // attempts at once.
  Broker broker(*pki_, {}, /*start_now=*/false);
  Commands commands;
  auto client = make_client(broker.port(), commands.callback());
  client->connect();
  ASSERT_TRUE(log_.wait_for("ERROR: MQTT connection failed: [Errno 111] Connection refused"));
  EXPECT_TRUE(
      log_.has("quorvin.mqtt ERROR: MQTT connection failed: [Errno 111] Connection refused"));
  client->publish("HEARTBEAT", Json::object());
  EXPECT_TRUE(log_.has(SKIP_HEARTBEAT));
  // Further failures are quiet.
  ASSERT_TRUE(log_.wait_for("DEBUG: MQTT connection failed: [Errno 111] Connection refused"));
  // The first failure is an error and the following ones are DEBUG lines, so a long outage does
  // not fill the log. The same count at the end of the test shows that recovery adds none.
  EXPECT_EQ(count_lines("quorvin.mqtt ERROR:"), 1);

  broker.start();
  ASSERT_TRUE(client->wait_connected(15s));
  ASSERT_TRUE(log_.wait_for("Subscribed to " + PREFIX + "/commands"));
  ASSERT_TRUE(broker.wait_subscribed(DEVICE));
  // The peer is created only now because it needs a running broker to connect to.
  MqttPeer peer(*pki_, broker.port());
  peer.subscribe_device(DEVICE);
  peer.send_command(DEVICE, R"({"type": "ping"})");
  ASSERT_TRUE(commands.wait_count(1));
  client->publish("HEARTBEAT", Json::object());
  EXPECT_TRUE(peer.wait_for(PREFIX + "/heartbeat"));
  EXPECT_EQ(count_lines("quorvin.mqtt ERROR:"), 1);
}

TEST_F(MqttSession, BrokerRestartWhileConnected) {
  Broker broker(*pki_);
  Commands commands;
  auto client = make_client(broker.port(), commands.callback());
  client->connect();
  ASSERT_TRUE(broker.wait_subscribed(DEVICE));

  broker.stop();
  ASSERT_TRUE(log_.wait_for("Unexpected MQTT disconnect (code "));
  // The code is left open and only the number of lines is fixed: one warning for one lost
  // connection.
  EXPECT_EQ(count_lines("quorvin.mqtt WARNING: Unexpected MQTT disconnect (code "), 1);
  EXPECT_TRUE(log_.contains(") — will retry"));
  EXPECT_FALSE(client->is_connected());
  client->publish("HEARTBEAT", Json::object());
  EXPECT_TRUE(log_.has(SKIP_HEARTBEAT));
  // The broker stays away for a few attempts.
  ASSERT_TRUE(log_.wait_for("DEBUG: MQTT connection failed: [Errno 111] Connection refused"));

  broker.start();
  ASSERT_TRUE(client->wait_connected(15s));
  // The first session has logged one such line already. The second one proves that the client
  // subscribed again after the reconnection, without which it would be connected but deaf to
  // commands.
  const auto subscribed = [&] { return count_lines("quorvin.mqtt INFO: Subscribed to " + PREFIX); };
  // Waiting for the text would return at once on the old line, so the count is polled, for up to
  // 100 x 50 ms = 5 s.
  for (int k = 0; k < 100 && subscribed() < 2; ++k) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(subscribed(), 2);
  ASSERT_TRUE(broker.wait_subscribed(DEVICE, 2)) << broker.log();
  MqttPeer peer(*pki_, broker.port());
  peer.subscribe_device(DEVICE);
  peer.send_command(DEVICE, R"({"type": "ping", "n": 2})");
  ASSERT_TRUE(commands.wait_count(1));
  EXPECT_EQ(commands.all()[0]["n"], 2);
  client->publish("HEARTBEAT", Json::object());
  EXPECT_TRUE(peer.wait_for(PREFIX + "/heartbeat"));
  // The refused attempts after the loss stay below ERROR as well: the warning about the disconnect
  // has already reported the outage.
  EXPECT_EQ(count_lines("quorvin.mqtt ERROR:"), 0);
}

TEST_F(MqttSession, DisconnectWhileConnectedClosesCleanly) {
  Broker broker(*pki_);
  auto client = make_client(broker.port());
  client->connect();
  ASSERT_TRUE(log_.wait_for("Subscribed to"));
  client->disconnect();
  EXPECT_FALSE(client->is_connected());
  // The session ends at the broker. (It normally reads the DISCONNECT; when the client closes
  // its socket with a reply still unread, the kernel resets the connection and the broker may
  // only see it close.)
  EXPECT_TRUE(broker.wait_log("Client d-1 "));
  // The sum must be exactly 1: either way of ending is accepted, but the session ends once.
  EXPECT_EQ(broker.log_count("Client d-1 disconnected.") +
                broker.log_count("Client d-1 closed its connection."),
            1)
      << broker.log();
  EXPECT_FALSE(log_.contains("Unexpected MQTT disconnect"));
  client->publish("HEARTBEAT", Json::object());
  EXPECT_TRUE(log_.has(SKIP_HEARTBEAT));
  client->disconnect();  // a second time does nothing
}

// What was published before disconnect() reaches the broker: the session waits for the
// acknowledgements instead of closing with the broker's answers unread, which resets the
// connection and lets the broker drop what it has not read yet.
TEST_F(MqttSession, PublishesRightBeforeDisconnectAreNotLost) {
  Broker broker(*pki_);
  MqttPeer peer(*pki_, broker.port());
  peer.subscribe_device(DEVICE);
  auto client = make_client(broker.port());
  client->connect();
  ASSERT_TRUE(log_.wait_for("Subscribed to"));
  constexpr int kCount = 200;
  // Nothing is awaited between the publishes and the stop, so many of them are likely to be
  // unacknowledged when disconnect() begins.
  for (int n = 0; n < kCount; ++n) client->publish("HEARTBEAT", Json{{"n", n}});
  client->disconnect();
  const auto heartbeats = peer.wait_for(PREFIX + "/heartbeat", kCount, 10s);
  ASSERT_TRUE(heartbeats) << peer.messages_on(PREFIX + "/heartbeat").size() << " arrived";
  // disconnect() returns once the DISCONNECT is written; the broker logs it when it reads it.
  EXPECT_TRUE(broker.wait_log("Client d-1 disconnected.")) << broker.log();
  // Unlike the test before, this one insists on a proper DISCONNECT: with the acknowledgements
  // read, nothing is left unread that could reset the connection.
  EXPECT_EQ(broker.log_count("Client d-1 disconnected."), 1) << broker.log();
}

TEST_F(MqttSession, DisconnectWhileDownSendsNothingAndStopsRetrying) {
  Broker broker(*pki_);
  auto client = make_client(broker.port());
  client->connect();
  ASSERT_TRUE(log_.wait_for("Subscribed to"));
  broker.stop();
  ASSERT_TRUE(log_.wait_for("Unexpected MQTT disconnect"));
  client->disconnect();
  // The broker is back and would accept a session, so if the client stays away it is because it
  // stopped trying.
  broker.start();
  // Longer than the longest back-off step: a session still trying would be back by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count_lines("quorvin.mqtt INFO: Connected to MQTT broker"), 1);
  EXPECT_EQ(broker.log_count("as d-1"), 1) << broker.log();
}

// A listener that accepts connections and never answers: the handshake never finishes.
class SilentListener {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. There is
  // no accept(): the kernel completes TCP connections into the queue by itself, so a client gets
  // as far as sending its TLS greeting and then waits for an answer.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(MqttSession, PublishBeforeAcceptanceIsDroppedAndDisconnectDoesNotWait) {
  SilentListener listener;
  auto client = make_client(listener.port());
  client->connect();
  // The TCP connection stands and the handshake is merely pending, which is not a failure yet.
  EXPECT_FALSE(log_.contains("MQTT connection failed"));
  client->publish("HEARTBEAT", Json::object());
  EXPECT_TRUE(log_.has(SKIP_HEARTBEAT));
  EXPECT_FALSE(client->wait_connected(300ms));
  const auto before = std::chrono::steady_clock::now();
  client->disconnect();
  // A stop waits for acknowledgements when publishes are outstanding. Here none was sent, as the
  // session was never accepted, so the stop has to be quick.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_FALSE(log_.contains("Unexpected MQTT disconnect"));
}

// A listener whose accept queue is full: the kernel drops every further SYN, as a firewall
// that drops packets does, so that a connect neither succeeds nor fails.
class BlackHole {
 public:
  BlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // One connection fills the queue of a backlog of 0; it is never accepted.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A blocking connect succeeds without accept(), as the kernel completes it. The filler then
    // has to stay open for the life of the object to keep its place in the queue.
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot fill the accept queue");
    }
  }
  ~BlackHole() {
    ::close(filler_);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// A name look-up that answers nothing until released, and then one address. It counts the
// look-ups it was asked for. The look-up threads hold its state, so they may outlive it; it
// releases them when it goes.
class HangingResolver {
 public:
  explicit HangingResolver(std::string address) : state_(std::make_shared<State>()) {
    state_->address = std::move(address);
  }
  // Without this, a look-up still waiting would block its thread for good, since the wait has no
  // time limit.
  ~HangingResolver() { release(); }
  HangingResolver(const HangingResolver&) = delete;
  HangingResolver& operator=(const HangingResolver&) = delete;

  QuorvinMQTTClient::Resolver resolver() const {
    // The lambda takes its own share of the state, which therefore lives as long as any look-up
    // that uses it. The name asked for is ignored, so every name gets the same address.
    return [state = state_](const std::string&) {
      std::unique_lock hold(state->mutex);
      // Counted before the wait, so that a look-up which is still hanging is included in calls().
      ++state->calls;
      state->changed.wait(hold, [&] { return state->released; });
      return std::vector<std::string>{state->address};
    };
  }
  void release() {
    {
      std::lock_guard hold(state_->mutex);
      // Never set back: once released, later look-ups answer at once.
      state_->released = true;
    }
    state_->changed.notify_all();
  }
  int calls() const {
    std::lock_guard hold(state_->mutex);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int calls = 0;
    std::string address;
  };
  std::shared_ptr<State> state_;
};

// Neither start nor stop waits for a connection attempt, whatever the broker's address does;
// each step of an attempt has its own bound, after which the attempt fails with the reason.
TEST_F(MqttSession, AttemptsNeverHoldUpStartOrStop) {
  BlackHole hole;
  const int closed = test_support::free_loopback_port();
  HangingResolver hanging("127.0.0.1");
  struct Case {
    const char* name;
    std::string endpoint;
    int port;
    std::string failure;  // the start of the first failure's reason
    // Left empty, the client keeps its normal look-up.
    QuorvinMQTTClient::Resolver resolver = {};
  };
  // The "1000 ms" in two of the reasons is the shorter bound below, and the reasons are checked in
  // that round only. Names under .invalid are reserved never to resolve.
  const Case cases[] = {
      {"black-holed broker", "127.0.0.1", hole.port(), "127.0.0.1: no connection within 1000 ms"},
      {"unresolvable name", "broker.invalid", 8883, "cannot resolve broker.invalid: "},
      {"nothing listening", "localhost", closed, "[Errno 111] Connection refused"},
      {"look-up that hangs", "localhost", closed,
       "cannot resolve localhost: no answer within 1000 ms", hanging.resolver()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Under the 10 s bound, an attempt that hangs is still in its first step when the stop comes
    // after 300 ms. Under the 1 s bound the first failure is awaited, so the stop meets a later
    // attempt or the wait before it.
    for (const auto bound : {std::chrono::milliseconds(10s), std::chrono::milliseconds(1s)}) {
      log_.clear();
      MqttOptions with = options();
      with.connect_timeout = bound;
      QuorvinMQTTClient client(MqttSettings{c.endpoint, c.port, DEVICE, pem("client.pem"),
                                            pem("client.key"), pem("ca.pem")},
                               {}, with);
      // Installed before connect(), which may start the first look-up right away.
      if (c.resolver) client.set_resolver_for_testing(c.resolver);
      auto before = std::chrono::steady_clock::now();
      client.connect();
      // 200 ms is far below either bound, so connect() cannot have waited for an attempt to end.
      EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
      if (bound == 1s) {
        ASSERT_TRUE(log_.wait_for("quorvin.mqtt ERROR: MQTT connection failed: " + c.failure));
      }
      // A stop in the middle of an attempt (the first, or a later one).
      std::this_thread::sleep_for(300ms);
      before = std::chrono::steady_clock::now();
      client.disconnect();
      EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
      EXPECT_FALSE(client.may_connect());
    }
  }
}

// A look-up of the broker's name that hangs holds one thread, however many attempts wait for
// it: an attempt gives up on it after the connect bound, the next waits on the same look-up
// again instead of starting another, and its late answer serves the attempt it comes in.
TEST_F(MqttSession, AHangingLookUpIsWaitedOnAgainNotStartedAnew) {
  Broker broker(*pki_);
  HangingResolver hanging("127.0.0.1");
  MqttOptions with = options();
  // The bound is long against the waits of at most 10 and 20 ms between attempts, so several
  // attempts give up on the look-up within a second or so.
  with.connect_timeout = 200ms;
  with.retry_first = 10ms;
  with.retry_cap = 20ms;
  QuorvinMQTTClient client(MqttSettings{"localhost", broker.port(), DEVICE, pem("client.pem"),
                                        pem("client.key"), pem("ca.pem")},
                           {}, with);
  client.set_resolver_for_testing(hanging.resolver());
  client.connect();
  const std::string no_answer =
      "MQTT connection failed: cannot resolve localhost: no answer within 200 ms";
  ASSERT_TRUE(log_.wait_for("quorvin.mqtt ERROR: " + no_answer));
  // Four attempts in all, each of which gave up on the look-up.
  for (int k = 0; k < 100 && count_lines("quorvin.mqtt DEBUG: " + no_answer) < 3; ++k) {
    std::this_thread::sleep_for(50ms);
  }
  // Together with the first failure, logged as an error, these three make four attempts that timed
  // out, yet the resolver was asked once.
  EXPECT_GE(count_lines("quorvin.mqtt DEBUG: " + no_answer), 3);
  EXPECT_EQ(hanging.calls(), 1);

  hanging.release();
  ASSERT_TRUE(client.wait_connected(10s));
  // Still one: the answer that came late was used, not thrown away and asked for again.
  EXPECT_EQ(hanging.calls(), 1);
  EXPECT_EQ(broker.log_count("as d-1"), 1) << broker.log();
  client.disconnect();
}

// The broker acknowledges a message the session sent before the broker went away once the
// library sends it again on the next connection; message ids wrap after 65535. Neither leaves
// a publish awaited that was acknowledged, nor takes an acknowledgement for a publish it
// never saw: once the broker has acknowledged everything, nothing is awaited, and what the
// broker holds unanswered is exactly what is awaited.
TEST_F(MqttSession, AcknowledgementsSurviveReconnectionAndIdWrap) {
  Broker broker(*pki_);
  auto client = make_client(broker.port());
  client->connect();
  ASSERT_TRUE(client->wait_connected(10s));
  // More than the 65535 message ids there are. 35000 publishes go out before the broker is killed
  // and the rest after, so the total passes 65535 in the second half.
  constexpr int kTotal = 70000;
  int n = 0;
  for (; n < kTotal / 2; ++n) client->publish("HEARTBEAT", Json{{"n", n}});
  // Read before the kill and used only in the message of a later check, to tell how many publishes
  // the outage caught.
  const std::size_t unanswered = client->unacknowledged_for_testing();
  // SIGKILL gives the broker no chance to answer or close in order, so publishes in flight are
  // left without an acknowledgement.
  broker.stop(SIGKILL);
  // The loss has to be noticed first. Otherwise the wait for a connection below could be satisfied
  // by the old session.
  ASSERT_TRUE(log_.wait_for("Unexpected MQTT disconnect"));
  broker.start();
  ASSERT_TRUE(log_.wait_for("Connected to MQTT broker", 15000));
  ASSERT_TRUE(client->wait_connected(15s));
  std::uint64_t last = 0;
  for (; n < kTotal; ++n) {
    const std::uint64_t ticket = client->publish("HEARTBEAT", Json{{"n", n}});
    // A ticket of 0 stands for no publish that can be awaited, so the last real ticket is kept.
    if (ticket != 0) last = ticket;
  }
  ASSERT_NE(last, 0u);
  EXPECT_TRUE(client->wait_acknowledged(last, 60s));
  // The acknowledgement of the last publish does not show that the earlier ones are settled, so
  // the count is polled down to 0, for up to 600 x 100 ms = 60 s.
  for (int k = 0; k < 600 && client->unacknowledged_for_testing() != 0; ++k) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(client->unacknowledged_for_testing(), 0u) << unanswered << " were unanswered";
  EXPECT_FALSE(log_.contains("which nothing awaits"));

  // A broker that answers nothing: exactly the publishes since are awaited, and the
  // acknowledgements that come once it answers again settle them all.
  broker.signal(SIGSTOP);
  std::vector<std::uint64_t> tickets;
  // A stopped process keeps its sockets open and the kernel goes on taking data for it, so the
  // session still counts as connected and these publishes go out unanswered.
  for (int k = 0; k < 10; ++k) tickets.push_back(client->publish("HEARTBEAT", Json{{"k", k}}));
  // Exactly ten, because the count was 0 before: an entry left over from the reconnection or the
  // wrapped ids would show here.
  EXPECT_EQ(client->unacknowledged_for_testing(), 10u);
  EXPECT_FALSE(client->wait_acknowledged(tickets.back(), 300ms));
  broker.signal(SIGCONT);
  for (const std::uint64_t ticket : tickets) EXPECT_TRUE(client->wait_acknowledged(ticket, 10s));
  EXPECT_EQ(client->unacknowledged_for_testing(), 0u);
  // Ticket 0 is never reported as acknowledged, so a dropped publish cannot be mistaken for a
  // delivered one.
  EXPECT_FALSE(client->wait_acknowledged(0, 0ms));
  client->disconnect();
}

}  // namespace
}  // namespace quorvin
