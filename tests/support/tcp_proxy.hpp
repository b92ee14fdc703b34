#pragma once
// A small TCP proxy on loopback for network faults: it forwards each connection to a target
// port until told to go dark, and then holds every connection open while passing nothing, as a
// link does that died without either end noticing (a half-open connection).
#include <atomic>
#include <mutex>
#include <thread>

namespace quorvin::testing {

class TcpProxy {
 public:
  // Listens on a free port of 127.0.0.1 and forwards to 127.0.0.1:target_port.
  explicit TcpProxy(int target_port);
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
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void run();
  void wake();

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that interrupts the poll
  std::atomic<bool> dark_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace quorvin::testing
