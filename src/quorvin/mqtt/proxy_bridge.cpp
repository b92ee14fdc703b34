// The loopback SOCKS5-to-CONNECT bridge of the MQTT session.
#include "quorvin/mqtt/proxy_bridge.hpp"

#include <array>
#include <exception>
#include <optional>

#include "quorvin/mqtt/proxy_tunnel.hpp"
#include "quorvin/os/net_socket.hpp"
#include "quorvin/os/random.hpp"
#include "quorvin/os/stream_socket.hpp"

namespace quorvin::mqtt {

namespace {

// How often a wait of the bridge looks whether it must stop.
constexpr std::chrono::milliseconds POLL{100};

// Gives 32 hex digits for 16 random bytes, high half first (0xa7 becomes "a7"). The text has no
// zero byte, so it passes whole as a C string, and it fits the one-byte length of a SOCKS5
// credential.
std::string random_text() {
  std::array<unsigned char, 16> bytes{};
  secure_random_bytes(bytes.data(), bytes.size());
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

}  // namespace

ProxyBridge::ProxyBridge(ProxyChoice proxy, std::string proxy_address, std::string broker_host,
                         int broker_port, std::chrono::milliseconds timeout)
    : proxy_(std::move(proxy)),
      proxy_address_(std::move(proxy_address)),
      broker_host_(std::move(broker_host)),
      broker_port_(broker_port),
      timeout_(timeout),
      username_(random_text()),
      password_(random_text()) {
  // The thread starts last, because run() uses the listener and the members set above at once.
  // When listening throws, there is no thread yet to join.
  listener_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { run(); });
}

ProxyBridge::~ProxyBridge() {
  stop();
  // Sockets are closed only after the join: until then the thread may still be using them, and a
  // closed descriptor number could be given to something else in the process.
  thread_.join();
  close_socket(listener_);
  close_socket(client_);
  close_socket(upstream_);
}

std::string ProxyBridge::failure() const {
  std::lock_guard hold(mutex_);
  return failure_;
}

// The first reason wins. A refusal is recorded before it is thrown, and run() then reports the
// same exception here again without effect.
void ProxyBridge::fail(const std::string& why) {
  std::lock_guard hold(mutex_);
  if (failure_.empty()) failure_ = why;
}

// Shutting down, not closing, wakes the thread from the relay's wait, which has no time limit,
// while the descriptors stay valid for it. The flag is set before the lock is taken; the thread
// stores a new socket under the lock and then looks at the flag, so one side always notices the
// other.
void ProxyBridge::stop() {
  stopping_ = true;
  std::lock_guard hold(mutex_);
  shutdown_socket(listener_);
  shutdown_socket(client_);
  shutdown_socket(upstream_);
}

void ProxyBridge::run() {
  const auto give_up = std::chrono::steady_clock::now() + timeout_;
  std::optional<int> client;
  while (!client && !stopping_) {
    if (std::chrono::steady_clock::now() >= give_up) {
      fail("the MQTT client did not come to the proxy bridge");
      return;
    }
    client = accept_within(listener_, POLL);
  }
  if (!client) return;
  {
    std::lock_guard hold(mutex_);
    client_ = *client;
    // One connection only: nobody else gets the port.
    close_socket(listener_);
    // Cleared under the lock so that stop() and the destructor do not act on a number already
    // closed.
    listener_ = -1;
  }
  if (stopping_) return;
  try {
    open_and_relay(*client);
  } catch (const std::exception& error) {
    // Once a stop is asked for, errors are only the effect of the sockets being shut down, so they
    // are not kept as a failure.
    if (!stopping_) fail(error.what());
  }
}

void ProxyBridge::open_and_relay(int client) {
  const auto give_up = std::chrono::steady_clock::now() + timeout_;
  const std::string too_slow = "no tunnel through the proxy " + proxy_.shown() + " within " +
                               std::to_string(timeout_.count()) + " ms";
  // A read that waits at most until the bound, looking for a stop every POLL.
  const auto reader = [&](int socket) {
    return [this, socket, give_up, too_slow](char* data, std::size_t size) -> long {
      for (;;) {
        // The -1 reads as an ended connection to the protocol functions, which then throw and so
        // unwind to run().
        if (stopping_) return -1;
        if (std::chrono::steady_clock::now() >= give_up) throw ProxyError(too_slow);
        if (wait_readable(socket, -1, POLL) != 0) return receive_some(socket, data, size);
      }
    };
  };
  const auto writer = [](int socket) {
    return [socket](const char* data, std::size_t size) { return send_all(socket, data, size); };
  };

  const Socks5Target target = socks5_accept(username_, password_, reader(client), writer(client));
  // The failure is kept before the client hears of it, so that the session finds it there.
  const auto refuse = [&](const std::string& why) {
    fail(why);
    socks5_answer(false, writer(client));
    throw ProxyError(why);
  };
  if (target.host != broker_host_ || target.port != broker_port_) {
    refuse("the proxy bridge is only for the broker");
  }

  int upstream = start_connect(proxy_address_, proxy_.port);
  {
    std::lock_guard hold(mutex_);
    // From here the destructor closes the socket, on every way out of this function.
    upstream_ = upstream;
  }
  for (;;) {
    if (stopping_) return;
    if (std::chrono::steady_clock::now() >= give_up) throw ProxyError(too_slow);
    // No value means still connecting, 0 connected, and anything else the socket's error. Waiting
    // in slices of POLL lets a stop or the time limit be noticed in between.
    const std::optional<int> outcome = connect_outcome(upstream, POLL);
    if (!outcome) continue;
    if (*outcome != 0) {
      refuse("the proxy " + proxy_.shown() + " (" + proxy_address_ +
             "): " + socket_error_description(*outcome));
    }
    break;
  }
  make_blocking(upstream);
  make_blocking(client);
  try {
    http_connect(proxy_, broker_host_, broker_port_, reader(upstream), writer(upstream));
  } catch (const ProxyError& error) {
    refuse(error.what());
  }
  // The client starts its TLS session on this answer, so it must wait until the proxy has opened
  // the tunnel; earlier bytes would reach the proxy as part of its HTTP exchange.
  if (!socks5_answer(true, writer(client))) return;

  // The relay: no bound, the connection's own keep-alive watches it; stop() ends it.
  std::array<char, 16384> buffer{};
  while (!stopping_) {
    const int ready = wait_readable(client, upstream, std::chrono::milliseconds(-1));
    // Bit 1 stands for the client and bit 2 for the proxy. With both set, one chunk goes each way
    // in this turn; each is sent in full before the buffer is used again, which keeps the order of
    // bytes.
    for (const int bit : {1, 2}) {
      if ((ready & bit) == 0) continue;
      const int from = bit == 1 ? client : upstream;
      const int to = bit == 1 ? upstream : client;
      const long n = receive_some(from, buffer.data(), buffer.size());
      if (n <= 0 || !send_all(to, buffer.data(), static_cast<std::size_t>(n))) {
        // Either side's end ends both: the client library sees its connection close.
        shutdown_socket(client);
        shutdown_socket(upstream);
        return;
      }
    }
  }
}

int route_through_proxy(mosquitto* client, const ProxyChoice& proxy, const std::string& address,
                        const std::string& broker_host, int broker_port,
                        std::chrono::milliseconds timeout, std::unique_ptr<ProxyBridge>& bridge) {
  if (proxy.kind == ProxyChoice::Kind::http_connect) {
    // The new bridge already listens when the client learns its port, and assigning it stops and
    // joins a bridge left from an earlier attempt. The client gets the bridge's own login; the
    // HTTP proxy's credentials stay with the bridge, which sends them in the CONNECT request.
    bridge = std::make_unique<ProxyBridge>(proxy, address, broker_host, broker_port, timeout);
    return mosquitto_socks5_set(client, "127.0.0.1", bridge->port(), bridge->username().c_str(),
                                bridge->password().c_str());
  }
  // A null user name tells the library to offer no login. One non-empty part is enough to send
  // both.
  const bool login = !proxy.username.empty() || !proxy.password.empty();
  return mosquitto_socks5_set(client, address.c_str(), proxy.port,
                              login ? proxy.username.c_str() : nullptr,
                              login ? proxy.password.c_str() : nullptr);
}

}  // namespace quorvin::mqtt
