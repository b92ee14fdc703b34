// Moving the device from one MQTT session onto its successor under the same client id (as a
// renewed certificate does), against a real broker: the commands the old session had received
// and not handled are handled on the new one, first and in order, and the old session neither
// fights the new one for the client id nor logs its end as a loss.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvin/mqtt/session.hpp"
#include "support/broker.hpp"
#include "support/log_capture.hpp"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using test_support::Broker;
using test_support::LogCapture;
using test_support::MqttPeer;
using test_support::TestPki;

const std::string HAND_OVER_DEVICE = "d-1";

TEST(MqttHandOver, CommandsTheOldSessionHeldAreHandledOnTheNewOneInOrder) {
  TestPki pki;
  Broker broker(pki);
  LogCapture log("DEBUG");
  MqttPeer platform(pki, broker.port(), "platform");

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> handled;  // "<session>:<id>", in the order handled
  bool release_slow = false;
  const auto recorder = [&](const char* session) {
    return [&, session](const Json& command) {
      const std::string id = command["id"].get<std::string>();
      {
        std::lock_guard hold(mutex);
        handled.push_back(std::string(session) + ":" + id);
      }
      changed.notify_all();
      if (id == "slow") {
        std::unique_lock hold(mutex);
        changed.wait_for(hold, 20s, [&] { return release_slow; });
      }
    };
  };
  const auto wait_handled = [&](std::size_t count) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, 10s, [&] { return handled.size() >= count; });
  };
  const auto pem = [&](const char* name) { return (pki / name).string(); };
  const MqttSettings settings{"localhost",       broker.port(),     HAND_OVER_DEVICE,
                              pem("client.pem"), pem("client.key"), pem("ca.pem")};
  MqttOptions options;
  options.retry_first = 100ms;  // a retired session that tried again would do so at once
  options.retry_cap = 200ms;

  auto current = std::make_unique<QuorvinMQTTClient>(settings, recorder("old"), options);
  current->connect();
  ASSERT_TRUE(broker.wait_subscribed(HAND_OVER_DEVICE));
  // A slow command in hand, and PINGs queued behind it.
  platform.send_command(HAND_OVER_DEVICE, R"({"type": "update", "id": "slow"})");
  ASSERT_TRUE(wait_handled(1));
  for (const char* id : {"1", "2"}) {
    platform.send_command(HAND_OVER_DEVICE,
                          std::string(R"({"type": "ping", "id": ")") + id + "\"}");
  }

  QuorvinMQTTClient successor(settings, recorder("new"), options);
  successor.hold_commands();
  // retire() waits for the command in hand; what comes meanwhile is held.
  auto retired = std::async(std::launch::async, [&] { current->retire(); });
  EXPECT_EQ(retired.wait_for(200ms), std::future_status::timeout);
  platform.send_command(HAND_OVER_DEVICE, R"({"type": "ping", "id": "3"})");
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard hold(mutex);
    release_slow = true;
  }
  changed.notify_all();
  ASSERT_EQ(retired.wait_for(10s), std::future_status::ready);

  // The broker hands the client id to the successor and ends the old connection.
  successor.connect();
  ASSERT_TRUE(successor.wait_connected(10s));
  ASSERT_TRUE(broker.wait_subscribed(HAND_OVER_DEVICE, 2));
  platform.send_command(HAND_OVER_DEVICE, R"({"type": "ping", "id": "4"})");
  ASSERT_TRUE(log.wait_for("the new session took it over"));
  const std::vector<std::string> carried = current->disconnect_keeping_commands();
  EXPECT_EQ(carried.size(), 3u);
  current.reset();
  successor.release_commands(carried);

  ASSERT_TRUE(wait_handled(5));
  {
    std::lock_guard hold(mutex);
    EXPECT_EQ(handled, (std::vector<std::string>{"old:slow", "new:1", "new:2", "new:3", "new:4"}));
  }
  // The old session made no attempt of its own: two connections of the device in all, the
  // successor's still up, and no loss logged.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(successor.is_connected());
  EXPECT_EQ(broker.log_count("as d-1 "), 2) << broker.log();
  EXPECT_FALSE(log.contains("Unexpected MQTT disconnect"));
  // Commands go on as usual on the successor, a PING on its fast path included.
  platform.send_command(HAND_OVER_DEVICE, R"({"type": "ping", "id": "5"})");
  ASSERT_TRUE(wait_handled(6));
}

}  // namespace
}  // namespace quorvin
