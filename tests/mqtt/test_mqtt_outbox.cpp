// The session's outbox against a real broker: what is kept while the broker is unreachable, and
// its delivery after the next connection, once, in order, with the envelope of its time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvin/common/utc_time.hpp"
#include "quorvin/mqtt/outbox.hpp"
#include "quorvin/mqtt/session.hpp"
#include "support/broker.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using mqtt::KeptKind;
using mqtt::Outbox;
using mqtt::OutboxLimits;
using test_support::Broker;
using test_support::LogCapture;
using test_support::MqttMessage;
using test_support::MqttPeer;
using test_support::TempDir;
using test_support::TestPki;

const std::string OUTBOX_DEVICE = "d-out";
// The peer waits on topics built from this prefix, which ends in the device id above; the two must
// change together or every wait on a topic runs out.
const std::string OUTBOX_PREFIX = "orlimo/quorvin/d-out";

// Counts the entries of a folder and gives 0 when it is absent. The absence is checked first
// because directory_iterator throws on a missing folder, and an outbox makes its folder only when
// it first keeps something.
std::size_t files_in(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder)) return 0;
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// Holds what the tests share: one set of certificates for the whole suite, and for each test its
// own folder, log capture and `reachable` switch. A test makes its client as a local variable, so
// the client is gone before the members that its resolver reads through `this`.
class SessionOutbox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // A session that connects only while `reachable` holds: its look-up of the broker's name
  // fails otherwise, so a test decides when it comes back (after the peer is subscribed).
  std::unique_ptr<QuorvinMQTTClient> make_client(int port, std::shared_ptr<Outbox> outbox,
                                                 std::chrono::milliseconds interval = 20ms) {
    MqttOptions options;
    // Short retries, so that a session held back by the resolver notices within a fraction of a
    // second that `reachable` has turned true.
    options.retry_first = 100ms;
    options.retry_cap = 300ms;
    options.outbox = std::move(outbox);
    options.outbox_interval = interval;
    const std::string pem = pki_->dir().string() + "/";
    auto client = std::make_unique<QuorvinMQTTClient>(
        MqttSettings{"localhost", port, OUTBOX_DEVICE, pem + "client.pem", pem + "client.key",
                     pem + "ca.pem"},
        CommandCallback{}, options);
    client->set_resolver_for_testing([this](const std::string&) {
      if (!reachable.load()) throw std::runtime_error("held back by the test");
      return std::vector<std::string>{"127.0.0.1"};
    });
    return client;
  }

  static Json payload_of(const MqttMessage& message) { return Json::parse(message.payload); }

  static TestPki* pki_;
  // Atomic because the test writes it while the session's resolver may be reading it from another
  // thread.
  std::atomic<bool> reachable{true};
  TempDir folder_;
  LogCapture log_{"DEBUG"};
};

TestPki* SessionOutbox::pki_ = nullptr;

// Takes a connected session through a broker stop, ten events published meanwhile and a restart.
// The events have to be on disk while the broker is down, then reach the peer in the order
// published, paced, stamped with their own time and without repeats.
TEST_F(SessionOutbox, EventsKeptWhileTheBrokerIsDownArriveOnceInOrderWithTheirOwnTime) {
  Broker broker(*pki_);
  auto outbox = std::make_shared<Outbox>(folder_ / "outbox");
  // Deliveries 100 ms apart at least, so that the pacing shows.
  auto client = make_client(broker.port(), outbox, 100ms);
  client->connect();
  ASSERT_TRUE(broker.wait_subscribed(OUTBOX_DEVICE));

  broker.stop();
  ASSERT_TRUE(log_.wait_for("Unexpected MQTT disconnect"));
  // Set only after the loss is logged and before anything is published. Without it the session
  // could reconnect as soon as the broker is back, and deliver events before the peer has
  // subscribed to see them.
  reachable = false;
  constexpr int kEvents = 10;
  for (int n = 0; n < kEvents; ++n) {
    // A return of 0 means that the event was not sent now but kept; once the session is connected
    // and the outbox empty, the same call returns something else.
    EXPECT_EQ(client->publish_event("COMMAND_RESULT", Json{{"n", n}}), 0u);
  }
  // Never kept: heartbeats and PONGs, and telemetry while reports are not kept.
  client->publish("HEARTBEAT", Json::object());
  client->publish("PONG", Json::object());
  client->publish("TELEMETRY", Json::object());
  EXPECT_EQ(outbox->size(), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(files_in(folder_ / "outbox"), static_cast<std::size_t>(kEvents));
  // Taken after the last publish and before the restart, so it divides the two times an envelope
  // could carry. The pause that follows moves any stamp made at delivery past it.
  const std::string before_restart = utc_timestamp(std::chrono::system_clock::now());
  std::this_thread::sleep_for(20ms);

  // The client still has the port it was made with, so the restarted broker must listen on the
  // same one.
  broker.start();
  MqttPeer peer(*pki_, broker.port());
  peer.subscribe_device(OUTBOX_DEVICE);
  // Read before the switch is turned, so that the measured time covers the whole delivery and can
  // only come out longer than the pacing, not shorter.
  const auto released = std::chrono::steady_clock::now();
  reachable = true;
  const auto events = peer.wait_for(OUTBOX_PREFIX + "/event", kEvents, 20s);
  ASSERT_TRUE(events) << peer.messages().size();
  const auto took = std::chrono::steady_clock::now() - released;
  // Ten deliveries have nine gaps between them, and nine times 100 ms is 900 ms. The time to
  // reconnect comes on top, so only a lower bound is checked.
  EXPECT_GE(took, 900ms);
  for (int n = 0; n < kEvents; ++n) {
    const Json envelope = payload_of((*events)[n]);
    EXPECT_EQ(envelope["payload"]["n"], n);
    EXPECT_EQ(envelope["payload"]["event_type"], "COMMAND_RESULT");
    // Stamped when published, not when delivered.
    EXPECT_LT(envelope["ts"].get<std::string>(), before_restart);
  }
  // The peer can see the last event before the session has taken it out of the outbox, so this
  // polls for up to 50 times 20 ms, one second, before the check.
  for (int k = 0; k < 50 && !outbox->empty(); ++k) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(outbox->empty());
  EXPECT_EQ(files_in(folder_ / "outbox"), 0u);
  EXPECT_TRUE(
      log_.has("quorvin.mqtt INFO: Delivering 10 message(s) kept while the broker could "
               "not take them"));

  // Once delivered, an event goes out at once again; and nothing was sent twice.
  EXPECT_NE(client->publish_event("COMMAND_RESULT", Json{{"n", kEvents}}), 0u);
  ASSERT_TRUE(peer.wait_for(OUTBOX_PREFIX + "/event", kEvents + 1));
  // Leaves time for a second copy to arrive; the exact count of 11 below would then fail, which
  // waiting for "at least 11" would not show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer.messages_on(OUTBOX_PREFIX + "/event").size(),
            static_cast<std::size_t>(kEvents + 1));
  EXPECT_TRUE(peer.messages_on(OUTBOX_PREFIX + "/heartbeat").empty());
  EXPECT_TRUE(peer.messages_on(OUTBOX_PREFIX + "/pong").empty());
  EXPECT_TRUE(peer.messages_on(OUTBOX_PREFIX + "/telemetry").empty());
  client->disconnect();
}

// Shows that an event is on disk by the time publish_event returns. SIGKILL runs no destructor and
// no exit handler, so the three files can only come from the publish calls themselves.
TEST_F(SessionOutbox, WhatAKilledProcessKeptIsDeliveredByTheNextOne) {
  const std::filesystem::path folder = folder_ / "outbox";
  // A process that keeps three events (no broker anywhere) and is killed.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto outbox = std::make_shared<Outbox>(folder);
    // The child never calls connect(), so the port is not used and each event goes to the outbox.
    auto client = make_client(1, outbox);
    for (int n = 0; n < 3; ++n) client->publish_event("UPDATE_AVAILABLE", Json{{"n", n}});
    raise(SIGKILL);
    // Reached only if the signal did not end the child. It keeps the child from running on into
    // the rest of the test, and the parent then sees a normal exit and fails at WIFSIGNALED.
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(files_in(folder), 3u);

  Broker broker(*pki_);
  MqttPeer peer(*pki_, broker.port());
  peer.subscribe_device(OUTBOX_DEVICE);
  // A new Outbox over the same folder takes up what the dead process left, so its size is 3 before
  // any connection is made.
  auto outbox = std::make_shared<Outbox>(folder);
  EXPECT_EQ(outbox->size(), 3u);
  auto client = make_client(broker.port(), outbox);
  client->connect();
  const auto events = peer.wait_for(OUTBOX_PREFIX + "/event", 3);
  ASSERT_TRUE(events);
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(payload_of((*events)[n])["payload"]["n"], n);
    EXPECT_EQ(payload_of((*events)[n])["payload"]["event_type"], "UPDATE_AVAILABLE");
  }
  client->disconnect();
  EXPECT_TRUE(outbox->empty());
  EXPECT_EQ(files_in(folder), 0u);
}

// Events and reports have separate bounds, and passing one drops the oldest of that class alone.
// What survives both bounds is then delivered to a peer, which shows which messages were dropped.
TEST_F(SessionOutbox, BoundsDropTheOldestAndReportsAreKeptOnlyWhenAsked) {
  OutboxLimits limits;
  limits.max_events = 3;
  auto outbox = std::make_shared<Outbox>(folder_ / "outbox", limits);
  Broker broker(*pki_);
  // The broker is up during the whole test; only the failing look-up keeps the client away from
  // it, so that all the publishing below meets a session that is not connected.
  reachable = false;
  auto client = make_client(broker.port(), outbox);
  client->connect();

  // With room for three, event 3 pushes out event 0 and event 4 pushes out event 1. That gives two
  // warnings of one dropped event each and leaves 2, 3 and 4, hence the k + 2 in the check of what
  // arrives.
  for (int n = 0; n < 5; ++n) client->publish_event("COMMAND_RESULT", Json{{"n", n}});
  int warnings = 0;
  for (const auto& line : log_.lines()) {
    warnings += line ==
                "quorvin.mqtt WARNING: Outbox full: dropped the 1 oldest kept event(s) to "
                "make room for a new EVENT";
  }
  EXPECT_EQ(warnings, 2);

  // Reports: dropped until asked for, then kept within their own bound (about two of these).
  const std::string filler(400, 'x');
  client->publish("TELEMETRY", Json{{"t", 0}, {"filler", filler}});
  EXPECT_TRUE(log_.has("quorvin.mqtt DEBUG: MQTT not connected — skipping publish of TELEMETRY"));
  EXPECT_EQ(outbox->set_reports(true, 1100), 0u);
  // The filler alone makes three reports at least 1200 bytes, over the bound of 1100, while two
  // still fit. Report 3 therefore drops report 1, and 2 and 3 are left. Report 0 was published
  // before reports were kept and is not among them.
  for (int t = 1; t <= 3; ++t) client->publish("TELEMETRY", Json{{"t", t}, {"filler", filler}});
  EXPECT_TRUE(
      log_.has("quorvin.mqtt WARNING: Outbox full: dropped the 1 oldest kept report(s) to "
               "make room for a new TELEMETRY"));
  client->publish("HEARTBEAT", Json::object());
  EXPECT_EQ(outbox->size(), 5u);  // three events, two reports

  MqttPeer peer(*pki_, broker.port());
  peer.subscribe_device(OUTBOX_DEVICE);
  reachable = true;
  const auto events = peer.wait_for(OUTBOX_PREFIX + "/event", 3);
  const auto reports = peer.wait_for(OUTBOX_PREFIX + "/telemetry", 2);
  ASSERT_TRUE(events && reports);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(payload_of((*events)[k])["payload"]["n"], k + 2);
  for (int k = 0; k < 2; ++k) EXPECT_EQ(payload_of((*reports)[k])["payload"]["t"], k + 2);
  // The connection's own heartbeat is the owner's to send; the one published while down is gone.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer.messages_on(OUTBOX_PREFIX + "/telemetry").size(), 2u);
  EXPECT_TRUE(peer.messages_on(OUTBOX_PREFIX + "/heartbeat").empty());
  client->disconnect();
}

}  // namespace
}  // namespace quorvin
