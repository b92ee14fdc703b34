#pragma once
// A real MQTT broker for tests (mosquitto with a TLS listener that requires client
// certificates, on a free loopback port) and a test peer that plays the platform: it sees what
// a device publishes and sends it commands.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

struct mosquitto;
struct mosquitto_message;

namespace quorvin {
struct QuorvinConfig;
}

namespace quorvin::test_support {

using namespace std::chrono_literals;

// A throw-away PKI made by tests/scripts/make-pki (see there for the files it holds).
class TestPki {
 public:
  explicit TestPki(const std::string& client_cn = "test-device");
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The path of one of its files, e.g. pki / "client.pem".
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

struct BrokerOptions {
  // Files of the PKI the listener uses.
  std::string server_cert = "server.pem";
  std::string server_key = "server.key";
  std::string client_ca = "ca.pem";  // clients must present a certificate from this CA
  // Refuse every client with CONNACK code 5 (not authorised).
  bool refuse_clients = false;
  // QoS 1 messages the broker holds for one client beyond those in flight before it drops
  // more (the broker's own default is 1000).
  int max_queued_messages = 1000;
  // Refuse every subscription (SUBACK 0x80), as a broker's per-device access rules may, while
  // connections and publishes are accepted (the broker's dynamic-security plugin with
  // subscriptions denied by default).
  bool deny_subscriptions = false;
};

// A mosquitto process on a free loopback port, started by the constructor and stopped (by its
// PID) by the destructor. It can be stopped and started again on the same port.
class Broker {
 public:
  explicit Broker(const TestPki& pki, BrokerOptions options = {}, bool start_now = true);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  // Starts the broker (again) on the same port and waits until it listens.
  void start();
  // Stops it: `signum` (SIGTERM, or SIGKILL for a crash), then SIGKILL if it lingers, and waits
  // for it.
  void stop(int signum = SIGTERM);
  // Sends a signal that does not end it (SIGSTOP, SIGCONT).
  void signal(int signum);
  bool running() const { return pid_ > 0; }
  // The broker's own log so far (all of its runs).
  std::string log() const;
  // How many times a line of its log contains `fragment`.
  int log_count(const std::string& fragment) const;
  // Waits until at least `count` lines of its log contain `fragment`.
  bool wait_log(const std::string& fragment, int count = 1,
                std::chrono::milliseconds timeout = 10s) const;
  // Waits until the broker has acknowledged `count` subscriptions of the client `client_id` in
  // all (a device's "Subscribed to" line comes before the broker has the subscription).
  bool wait_subscribed(const std::string& client_id, int count = 1,
                       std::chrono::milliseconds timeout = 10s) const;

 private:
  TempDir dir_;
  std::filesystem::path conf_;
  std::filesystem::path log_file_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Points a record's MQTT settings at the broker, with the PKI's client certificate.
void use_broker(QuorvinConfig& config, const Broker& broker, const TestPki& pki);

// A free TCP port on 127.0.0.1 (bound once, then released).
int free_loopback_port();

// A received message.
struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
};

// A libmosquitto client with a certificate from the test PKI that connects to a broker on
// loopback, reconnects and subscribes again by itself, and records every message it receives.
class MqttPeer {
 public:
  // Connects (waits for the broker's acceptance; throws on failure). Without `check_broker`
  // it accepts whatever certificate the broker shows, so that it can play the platform on an
  // impostor's broker.
  MqttPeer(const TestPki& pki, int port, const std::string& client_id = "test-peer",
           const std::string& cert = "client.pem", const std::string& key = "client.key",
           bool check_broker = true);
  ~MqttPeer();
  MqttPeer(const MqttPeer&) = delete;
  MqttPeer& operator=(const MqttPeer&) = delete;

  // Subscribes at QoS 1 and waits for the broker's acknowledgement; kept across reconnections.
  void subscribe(const std::string& topic);
  // Everything a device publishes: orlimo/quorvin/<device id>/# (its commands topic included).
  void subscribe_device(const std::string& device_id);
  // Publishes at QoS 1 and waits for the broker's acknowledgement.
  void publish(const std::string& topic, const std::string& payload, bool retain = false);
  // Publishes raw bytes on the device's commands topic.
  void send_command(const std::string& device_id, const std::string& payload, bool retain = false);

  // Waits until connected (again, after a broker restart) and subscribed.
  bool wait_connected(std::chrono::milliseconds timeout = 10s);

  std::vector<MqttMessage> messages() const;
  // Messages on one topic, in arrival order.
  std::vector<MqttMessage> messages_on(const std::string& topic) const;
  // Waits until `count` messages have arrived on `topic`; returns the first `count` of them, or
  // nothing on time-out.
  std::optional<std::vector<MqttMessage>> wait_for(const std::string& topic, std::size_t count = 1,
                                                   std::chrono::milliseconds timeout = 10s) const;
  void clear();

 private:
  static void on_connect(mosquitto*, void*, int);
  static void on_disconnect(mosquitto*, void*, int);
  static void on_message(mosquitto*, void*, const mosquitto_message*);
  static void on_subscribe(mosquitto*, void*, int, int, const int*);
  static void on_publish(mosquitto*, void*, int);

  mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool connected_ = false;
  int connect_result_ = -1;
  std::vector<std::string> topics_;
  std::vector<int> acknowledged_;  // message ids of SUBACK/PUBACK
  std::vector<MqttMessage> messages_;
};

}  // namespace quorvin::test_support
