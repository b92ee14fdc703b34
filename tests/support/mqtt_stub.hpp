#pragma once
// A stand-in for a broker that misbehaves in ways mosquitto will not: a TLS listener on
// loopback (the test PKI's server certificate, client certificates from its CA required) that
// accepts every MQTT CONNECT and answers pings, and never answers a SUBSCRIBE, as a cluster
// node may that hangs or loses the request after accepting the connection.
#include <atomic>
#include <filesystem>
#include <thread>

namespace quorvin::test_support {

class TestPki;

class UnansweredSubscriptionBroker {
 public:
  // Listens on a free port of 127.0.0.1 at once; throws when it cannot. Serves one connection
  // at a time, on a thread of its own, until destroyed.
  explicit UnansweredSubscriptionBroker(const TestPki& pki);
  ~UnansweredSubscriptionBroker();
  UnansweredSubscriptionBroker(const UnansweredSubscriptionBroker&) = delete;
  UnansweredSubscriptionBroker& operator=(const UnansweredSubscriptionBroker&) = delete;

  int port() const { return port_; }
  // CONNECTs accepted (each answered with CONNACK 0) and SUBSCRIBEs received (none answered)
  // so far. Any thread.
  int connects() const { return connects_.load(); }
  int subscribes() const { return subscribes_.load(); }

 private:
  void run();
  void serve(int fd);

  void* context_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connects_{0};
  std::atomic<int> subscribes_{0};
  std::thread thread_;
};

}  // namespace quorvin::test_support
