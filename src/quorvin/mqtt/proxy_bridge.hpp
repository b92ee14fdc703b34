#pragma once
// The loopback bridge that lets the MQTT client library, which speaks only SOCKS5 to a proxy,
// reach the broker through an HTTP CONNECT proxy, and the routing of one attempt through either
// kind of proxy. Internal to the mqtt module.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quorvin/common/proxy.hpp"

namespace quorvin::mqtt {

// One tunnel for one connection attempt. It listens on a free port of 127.0.0.1 and takes one
// connection, which must authenticate with this bridge's random user name and password (so no
// other program on the machine can use it) and ask for exactly the broker's host and port. It
// then connects to the HTTP proxy at `proxy_address` (numeric, looked up by the caller), asks
// it for a tunnel to the broker and relays bytes both ways until either side ends or stop()
// runs. Everything up to the relay must happen within `timeout`. The TLS session runs through
// it untouched: the bridge never sees anything but ciphertext.
class ProxyBridge {
 public:
  // Listens and starts the bridge's thread. Throws RuntimeError when it cannot listen.
  ProxyBridge(ProxyChoice proxy, std::string proxy_address, std::string broker_host,
              int broker_port, std::chrono::milliseconds timeout);
  // Stops (see stop()) and waits for the thread.
  ~ProxyBridge();
  ProxyBridge(const ProxyBridge&) = delete;
  ProxyBridge& operator=(const ProxyBridge&) = delete;

  int port() const { return port_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Why the tunnel did not open (the proxy's refusal, a connection that failed, a time-out);
  // empty while it opens or once it is open. Any thread.
  std::string failure() const;
  // Ends the bridge: the listener and both connections are shut down, the thread returns
  // within a fraction of a second. Any thread; more calls do nothing.
  void stop();

 private:
  void run();
  void open_and_relay(int client);
  void fail(const std::string& why);

  const ProxyChoice proxy_;
  const std::string proxy_address_;
  const std::string broker_host_;
  const int broker_port_;
  const std::chrono::milliseconds timeout_;
  std::string username_;
  std::string password_;
  int port_ = 0;

  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  int listener_ = -1;  // the sockets stop() shuts down, guarded by mutex_
  int client_ = -1;
  int upstream_ = -1;
  std::string failure_;
  std::thread thread_;
};

// Points the client's next connection at `proxy`, whose address this attempt takes is
// `address`: a SOCKS5 proxy directly (with its credentials), an HTTP proxy through a new bridge
// left in `bridge`, which must outlive the connection. The client then asks for the broker by
// name. Returns the library's code; throws RuntimeError when the bridge cannot listen.
int route_through_proxy(mosquitto* client, const ProxyChoice& proxy, const std::string& address,
                        const std::string& broker_host, int broker_port,
                        std::chrono::milliseconds timeout, std::unique_ptr<ProxyBridge>& bridge);

}  // namespace quorvin::mqtt
