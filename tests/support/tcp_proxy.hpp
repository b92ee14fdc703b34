#pragma once
// A small TCP proxy on loopback for network faults: it forwards each connection to a target
// port until told to go dark, and then holds every connection open while passing nothing, as a
// link does that died without either end noticing (a half-open connection). As an HTTP CONNECT
// proxy it tunnels each connection to the loopback port its CONNECT request names instead; as
// a SOCKS5 proxy likewise. With routes, either proxy tunnels only to the names it routes. It can
// also close each connection a moment after it came.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvin::test_support {

// What a CONNECT or SOCKS5 proxy lets through.
struct ProxyRules {
  bool socks5 = false;  // a SOCKS5 proxy (RFC 1928) instead of HTTP CONNECT
  // "host:port" asked for -> the loopback port the tunnel goes to. Empty: "localhost:N" and
  // "127.0.0.1:N" go to N. Anything else is refused (nothing leaves loopback).
  std::map<std::string, int> routes;
  // When set, a tunnel needs these credentials (Proxy-Authorization Basic, or SOCKS5 user name
  // and password); a request without them is refused (407, or SOCKS5 authentication failure).
  std::string username;
  std::string password;
};

class TcpProxy {
 public:
  // Listens on a free port of 127.0.0.1 and forwards to 127.0.0.1:target_port.
  explicit TcpProxy(int target_port);
  // An HTTP CONNECT proxy on a free port of 127.0.0.1: it reads each connection's request head,
  // answers "CONNECT localhost:N" or "CONNECT 127.0.0.1:N" with 200 and then forwards to
  // 127.0.0.1:N, and refuses any other request or host with 403 (nothing leaves loopback).
  static TcpProxy connect_proxy();
  // A CONNECT or SOCKS5 proxy with these rules, on a free port of 127.0.0.1.
  explicit TcpProxy(ProxyRules rules);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // From now on nothing passes: the connections open now stay open but silent for good, and
  // connections accepted until restore() are silent as well (never forwarded).
  void go_dark();
  // New connections are forwarded again; the silent ones stay silent until their client
  // closes them.
  void restore();
  // From now on each connection is closed (both ways) `after` its acceptance, as a broker does
  // that accepts clients and drops them at once; zero (the default) keeps them.
  void cut_after(std::chrono::milliseconds after);
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // The request lines of the CONNECT proxy's connections so far, in order; a SOCKS5 proxy
  // records "SOCKS5 CONNECT host:port" for each.
  std::vector<std::string> requests() const;
  // Every byte the proxy's clients sent before their tunnel opened, all connections together
  // (request heads, SOCKS5 greetings and credentials).
  std::string request_bytes() const;

 private:
  TcpProxy(int target_port, bool connect_mode);
  void run();
  void wake();
  // The CONNECT proxy's exchange on a new connection: the target port, or -1 when refused.
  int tunnel_port(int client);
  int socks5_tunnel_port(int client);
  // The loopback port a tunnel to `target` ("host:port") goes to, or -1.
  int route(const std::string& target) const;

  int target_port_;
  bool connect_mode_ = false;
  ProxyRules rules_;
  std::string request_bytes_;  // guarded by mutex_
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that interrupts the poll
  std::atomic<bool> dark_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<std::chrono::milliseconds::rep> cut_after_ms_{0};
  std::thread thread_;
};

}  // namespace quorvin::test_support
