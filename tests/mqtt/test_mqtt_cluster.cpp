// The MQTT session against what a clustered broker does to it: a refused or unanswered
// subscription, a node
// that accepts and drops at once, one that accepts and never answers, a name with an address
// that drops every packet, a broker that stops answering an established session; and a session
// that is not clean.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvin/common/json_util.hpp"
#include "quorvin/mqtt/session.hpp"
#include "support/broker.hpp"
#include "support/log_capture.hpp"
#include "support/mqtt_stub.hpp"
#include "support/tcp_proxy.hpp"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Broker;
using test_support::BrokerOptions;
using test_support::LogCapture;
using test_support::MqttPeer;
using test_support::TcpProxy;
using test_support::TestPki;
using test_support::UnansweredSubscriptionBroker;

const std::string CLUSTER_DEVICE = "d-1";
const std::string COMMANDS = "orlimo/quorvin/d-1/commands";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename Predicate>
bool wait_until(std::chrono::milliseconds timeout, Predicate done) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// An address of loopback whose listener's accept queue is full: the kernel drops every SYN to
// it, as a node behind a firewall that drops packets, so that a connect neither succeeds nor
// fails.
class DroppingAddress {
 public:
  DroppingAddress(const std::string& address, int port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(listener_, 0) != 0) {
      throw std::runtime_error("cannot listen on " + address);
    }
    // One connection fills the queue of a backlog of 0; it is never accepted.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      throw std::runtime_error("cannot fill the accept queue");
    }
  }
  ~DroppingAddress() {
    ::close(filler_);
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  int filler_ = -1;
};

class MqttCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  static MqttSettings settings(const std::string& endpoint, int port) {
    return MqttSettings{endpoint,
                        port,
                        CLUSTER_DEVICE,
                        (*pki_ / "client.pem").string(),
                        (*pki_ / "client.key").string(),
                        (*pki_ / "ca.pem").string()};
  }

  int count_lines(const std::string& start) const {
    int count = 0;
    for (const auto& line : log_.lines()) count += line.rfind(start, 0) == 0 ? 1 : 0;
    return count;
  }

  // The retry numbers of the session's back-off, in order: 1 for the first retry after a
  // healthy connection (or the first attempt), counting up while none proves healthy.
  std::vector<int> retries() const {
    static const std::regex line(
        R"(DEBUG: Next MQTT connection attempt in \d+ ms \(retry (\d+) since the last healthy)");
    std::vector<int> numbers;
    std::smatch match;
    for (const auto& text : log_.lines()) {
      if (std::regex_search(text, match, line)) numbers.push_back(std::stoi(match[1].str()));
    }
    return numbers;
  }

  static TestPki* pki_;
  LogCapture log_{"DEBUG"};
};

TestPki* MqttCluster::pki_ = nullptr;

// A broker whose rules deny the device its commands topic accepts the connection and refuses
// the subscription (SUBACK 0x80): the session says so, leaves, and tries again with a back-off that
// grows (never connected and deaf, never a connection every few seconds).
TEST_F(MqttCluster, ARefusedSubscriptionIsAnErrorAndATryAgainWithAGrowingBackOff) {
  BrokerOptions rules;
  rules.deny_subscriptions = true;
  Broker broker(*pki_, rules);
  MqttOptions with;
  with.retry_first = 100ms;
  with.retry_cap = 10s;
  QuorvinMQTTClient client(settings("127.0.0.1", broker.port()), {}, with);
  client.connect();
  ASSERT_TRUE(wait_until(15s, [&] { return retries().size() >= 3; })) << broker.log();
  EXPECT_EQ(retries()[0], 1);
  EXPECT_EQ(retries()[1], 2);
  EXPECT_EQ(retries()[2], 3);
  EXPECT_TRUE(log_.has("quorvin.mqtt ERROR: Broker refused the subscription to " + COMMANDS));
  EXPECT_TRUE(log_.has("quorvin.mqtt INFO: Subscribed to " + COMMANDS));
  EXPECT_GE(count_lines("quorvin.mqtt ERROR: Broker refused the subscription"), 3);
  EXPECT_GE(broker.log_count("as d-1"), 3) << broker.log();
  EXPECT_FALSE(log_.contains("Unexpected MQTT disconnect"));
  EXPECT_FALSE(log_.contains("MQTT connection failed"));
  client.disconnect();
}

// A broker that accepts the connection and never answers the subscription: the session waits
// for the answer within the connect bound, then says so, leaves and tries again with a growing
// back-off; it never stays connected and deaf.
TEST_F(MqttCluster, AnUnansweredSubscriptionEndsTheConnectionWithinTheBoundAndBacksOff) {
  UnansweredSubscriptionBroker broker(*pki_);
  MqttOptions with;
  with.connect_timeout = 1s;
  with.retry_first = 100ms;
  with.retry_cap = 10s;
  QuorvinMQTTClient client(settings("127.0.0.1", broker.port()), {}, with);
  const std::string unanswered =
      "quorvin.mqtt ERROR: The broker did not answer the subscription to " + COMMANDS +
      " within 1000 ms — ending the connection";
  client.connect();
  ASSERT_TRUE(log_.wait_for("quorvin.mqtt INFO: Subscribed to " + COMMANDS, 5000));
  const auto subscribed = Clock::now();
  EXPECT_TRUE(client.is_connected());
  ASSERT_TRUE(log_.wait_for(unanswered, 3000));
  const double ended = seconds_since(subscribed);
  EXPECT_GE(ended, 0.8);
  EXPECT_LE(ended, 2.0);
  EXPECT_FALSE(client.is_connected());
  ASSERT_TRUE(wait_until(15s, [&] { return retries().size() >= 3; }));
  EXPECT_EQ(retries()[0], 1);
  EXPECT_EQ(retries()[1], 2);
  EXPECT_EQ(retries()[2], 3);
  EXPECT_GE(broker.connects(), 3);
  EXPECT_GE(broker.subscribes(), 3);
  EXPECT_GE(count_lines(unanswered), 2);
  EXPECT_FALSE(log_.contains("Unexpected MQTT disconnect"));
  client.disconnect();
}

// A node that accepts the connection and drops it at once: the back-off keeps growing, since
// no connection proved healthy. One that stays up past the healthy time before it drops starts
// the run of retries anew each time.
TEST_F(MqttCluster, ConnectionsDroppedAtOnceSeeTheBackOffGrow) {
  struct Case {
    const char* name;
    std::chrono::milliseconds cut_after, healthy_after;
    bool grows;
  };
  const Case cases[] = {
      {"dropped at once", 300ms, 30s, true},
      {"dropped after proving healthy", 1500ms, 500ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    Broker broker(*pki_);
    TcpProxy proxy(broker.port());
    proxy.cut_after(c.cut_after);
    MqttOptions with;
    with.retry_first = 400ms;
    with.retry_cap = 60s;
    with.healthy_after = c.healthy_after;
    QuorvinMQTTClient client(settings("127.0.0.1", proxy.port()), {}, with);
    client.connect();
    std::this_thread::sleep_for(6s);
    const int connections = broker.log_count("as d-1");
    const std::vector<int> numbers = retries();
    client.disconnect();
    // Every connection was accepted and subscribed before it was dropped.
    EXPECT_GE(connections, 3) << broker.log();
    EXPECT_GE(broker.log_count("Sending SUBACK to d-1"), 3);
    ASSERT_GE(numbers.size(), 2u);
    for (std::size_t k = 0; k < numbers.size(); ++k) {
      EXPECT_EQ(numbers[k], c.grows ? static_cast<int>(k + 1) : 1) << k;
    }
    if (c.grows) {
      // Steps of 0.4, 0.8, 1.6, 3.2 s... drawn from: a reset at each accepted connection would
      // come back every 0.4 s at most, over ten times in six seconds.
      EXPECT_LE(connections, 9);
    }
  }
}

// A listener that accepts the TCP connection and never answers the handshake (a hung node):
// the attempt gives up within the bound and the session tries again.
TEST_F(MqttCluster, AListenerThatNeverAnswersTheHandshakeIsGivenUpWithinTheBound) {
  TcpProxy proxy(test_support::free_loopback_port());
  proxy.go_dark();
  MqttOptions with;
  with.connect_timeout = 1s;
  with.retry_first = 100ms;
  with.retry_cap = 200ms;
  QuorvinMQTTClient client(settings("127.0.0.1", proxy.port()), {}, with);
  const auto start = Clock::now();
  client.connect();
  ASSERT_TRUE(log_.wait_for(
      "quorvin.mqtt ERROR: MQTT connection failed: 127.0.0.1: no TLS handshake within 1000 ms",
      5000));
  const double given_up = seconds_since(start);
  EXPECT_GE(given_up, 1.0);
  EXPECT_LE(given_up, 2.0);
  EXPECT_TRUE(wait_until(3s, [&] { return proxy.accepted() >= 2; }));
  client.disconnect();
}

// A broker name with two addresses, of which one drops every packet: the addresses are tried in
// a random order, each within the bound, and the session connects through the other either way,
// with the broker's certificate checked against the name.
TEST_F(MqttCluster, ANameWithAnAddressThatDropsEveryPacketConnectsThroughTheOther) {
  Broker broker(*pki_);  // on 127.0.0.1
  DroppingAddress dropping("127.0.0.2", broker.port());
  MqttOptions with;
  with.connect_timeout = 1s;
  const std::string skipped =
      "quorvin.mqtt DEBUG: MQTT connection failed: 127.0.0.2: no connection within 1000 ms — "
      "trying the next address";
  int dropping_first = 0, answering_first = 0;
  for (int k = 0; k < 30 && (dropping_first == 0 || answering_first == 0); ++k) {
    SCOPED_TRACE(k);
    log_.clear();
    QuorvinMQTTClient client(settings("localhost", broker.port()), {}, with);
    client.set_resolver_for_testing([](const std::string& host) {
      EXPECT_EQ(host, "localhost");
      return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};
    });
    const auto start = Clock::now();
    client.connect();
    ASSERT_TRUE(client.wait_connected(5s));
    const double took = seconds_since(start);
    if (log_.has(skipped)) {
      ++dropping_first;
      EXPECT_GE(took, 1.0);
    } else {
      ++answering_first;
    }
    EXPECT_LE(took, 2.5);
    EXPECT_EQ(count_lines("quorvin.mqtt ERROR:"), 0);
    client.disconnect();
  }
  EXPECT_GT(dropping_first, 0);
  EXPECT_GT(answering_first, 0);
}

// A broker that stops answering (a hung node) is left within one and a half keep-alives, while
// an idle session that the broker answers lives on; the session is back once it answers again.
TEST_F(MqttCluster, ABrokerThatStopsAnsweringIsLeftWithinOneAndAHalfKeepAlives) {
  Broker broker(*pki_);
  MqttOptions with;
  with.keepalive = 5s;
  with.retry_first = 100ms;
  with.retry_cap = 500ms;
  QuorvinMQTTClient client(settings("127.0.0.1", broker.port()), {}, with);
  client.connect();
  ASSERT_TRUE(broker.wait_subscribed(CLUSTER_DEVICE));
  std::this_thread::sleep_for(12s);  // over two keep-alives of an idle session
  EXPECT_TRUE(client.is_connected());
  EXPECT_FALSE(log_.contains("Unexpected MQTT disconnect"));

  broker.signal(SIGSTOP);
  struct Continue {
    Broker& broker;
    ~Continue() { broker.signal(SIGCONT); }
  } continue_at_exit{broker};
  const auto stopped = Clock::now();
  ASSERT_TRUE(log_.wait_for("Unexpected MQTT disconnect", 12000));
  const double noticed = seconds_since(stopped);
  // The last answer came at most a keep-alive (and a little) before the stop.
  EXPECT_LE(noticed, 7.5 + 0.5);
  EXPECT_TRUE(
      log_.contains("WARNING: Nothing came from the MQTT broker for 7 s — ending the "
                    "connection"));
  broker.signal(SIGCONT);
  EXPECT_TRUE(broker.wait_subscribed(CLUSTER_DEVICE, 2, 30s)) << broker.log();
  client.disconnect();
}

// With a session that is not clean the broker keeps the device's subscription and what comes
// for it while it is away; a clean session (the default) is started afresh each time.
TEST_F(MqttCluster, ASessionThatIsNotCleanGetsWhatCameWhileItWasAway) {
  for (const bool persistent : {true, false}) {
    SCOPED_TRACE(persistent ? "not clean" : "clean");
    Broker broker(*pki_);
    MqttPeer platform(*pki_, broker.port(), "platform");
    MqttSettings with = settings("127.0.0.1", broker.port());
    with.persistent_session = persistent;
    std::mutex mutex;
    std::vector<std::string> received;
    const auto callback = [&](const Json& command) {
      std::lock_guard hold(mutex);
      received.push_back(command.value("n", ""));
    };
    {
      QuorvinMQTTClient client(with, callback);
      client.connect();
      ASSERT_TRUE(broker.wait_subscribed(CLUSTER_DEVICE));
      client.disconnect();
    }
    EXPECT_EQ(broker.log_count(persistent ? "as d-1 (p2, c0, k60)" : "as d-1 (p2, c1, k60)"), 1)
        << broker.log();
    platform.send_command(CLUSTER_DEVICE, R"({"type": "noop", "n": "while away"})");
    QuorvinMQTTClient client(with, callback);
    client.connect();
    ASSERT_TRUE(broker.wait_subscribed(CLUSTER_DEVICE, 2));
    platform.send_command(CLUSTER_DEVICE, R"({"type": "noop", "n": "after"})");
    ASSERT_TRUE(wait_until(10s, [&] {
      std::lock_guard hold(mutex);
      return !received.empty() && received.back() == "after";
    }));
    std::lock_guard hold(mutex);
    const std::vector<std::string> expected = persistent
                                                  ? std::vector<std::string>{"while away", "after"}
                                                  : std::vector<std::string>{"after"};
    EXPECT_EQ(received, expected);
  }
}

}  // namespace
}  // namespace quorvin
