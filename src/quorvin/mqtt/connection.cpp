// The MQTT session's connection: each attempt, the supervisor's back-off, the network thread
// and its library callbacks, and the orderly stop.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvin/mqtt/backoff.hpp"
#include "quorvin/mqtt/proxy_bridge.hpp"
#include "quorvin/mqtt/session_impl.hpp"
#include "quorvin/os/net_socket.hpp"

namespace quorvin {

namespace {

// What a failed mosquitto_connect_async says: the system error behind it, or the library's text.
std::string connect_error_description(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return socket_error_description(saved_errno);
  return mosquitto_strerror(rc);
}

}  // namespace

// Keeps the library's last error line of the attempt, which names what a bare code hides.
void QuorvinMQTTClient::Impl::on_log_cb(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  auto* impl = static_cast<Impl*>(self);
  std::lock_guard hold(impl->mutex);
  impl->library_error = text;
}

void QuorvinMQTTClient::Impl::on_connect_cb(mosquitto*, void* self, int rc) {
  static_cast<Impl*>(self)->_on_connect(rc);
}
void QuorvinMQTTClient::Impl::on_disconnect_cb(mosquitto*, void* self, int rc) {
  static_cast<Impl*>(self)->_on_disconnect(rc);
}
void QuorvinMQTTClient::Impl::on_message_cb(mosquitto*, void* self,
                                            const mosquitto_message* message) {
  static_cast<Impl*>(self)->_on_message(message);
}

void QuorvinMQTTClient::Impl::on_publish_cb(mosquitto*, void* self, int mid) {
  static_cast<Impl*>(self)->on_publish(mid);
}

void QuorvinMQTTClient::Impl::on_subscribe_cb(mosquitto*, void* self, int mid, int count,
                                              const int* granted) {
  static_cast<Impl*>(self)->on_subscribe(mid, count, granted);
}

void QuorvinMQTTClient::Impl::on_publish(int mid) {
  if (!acknowledgements.acknowledge(mid)) {
    log->debug("Acknowledgement of message {}, which nothing awaits", mid);
  }
}

void QuorvinMQTTClient::Impl::_on_connect(int rc) {
  if (rc != 0) {
    log->error("MQTT connection failed with code {}", rc);
    std::lock_guard hold(mutex);
    attempt_refused = true;
    last_failure = "the broker refused the connection with code " + std::to_string(rc);
    return;
  }
  // Logged first, so that this line comes before anything a waiting thread does next.
  log->info("Connected to MQTT broker");
  {
    std::lock_guard hold(mutex);
    attempt_accepted = true;
    accepted_at = std::chrono::steady_clock::now();
    last_failure.clear();
    ever_accepted = true;
    // What the last connection left unacknowledged stays awaited: the library sends it again
    // on this one. The back-off keeps its run until the connection proves healthy.
    connected = true;
    ++accepted;
  }
  changed.notify_all();
  const std::string topic = prefix + "/commands";
  int mid = -1;
  mosquitto_subscribe(client, &mid, topic.c_str(), QOS);
  {
    // The broker's answer comes on this thread, after this callback.
    std::lock_guard hold(mutex);
    subscription_mid = mid;
  }
  log->info("Subscribed to {}", topic);
  if (options.on_accepted) options.on_accepted();
}

void QuorvinMQTTClient::Impl::_on_disconnect(int rc) {
  bool was_accepted, handed_over;
  {
    std::lock_guard hold(mutex);
    connected = false;
    was_accepted = attempt_accepted;
    handed_over = retiring;
    loss_logged = loss_logged || (rc != 0 && was_accepted && !stopping);
  }
  changed.notify_all();
  acknowledgements.wake();
  if (rc == 0) return;
  // The library would reconnect by itself after a pause; this connection ends here instead,
  // and the supervisor makes the next attempt with its back-off.
  mosquitto_disconnect(client);
  if (was_accepted && handed_over) {
    log->info("The broker ended this MQTT connection (code {}): the new session took it over", rc);
  } else if (was_accepted) {
    log->warn("Unexpected MQTT disconnect (code {}) — will retry", rc);
  }
}

bool QuorvinMQTTClient::Impl::stop_requested() const {
  std::lock_guard hold(mutex);
  return stopping;
}

QuorvinMQTTClient::Impl::Step QuorvinMQTTClient::Impl::connect_to(const std::string& address,
                                                                  std::string& failure, int& rc) {
  const std::string bound = std::to_string(options.connect_timeout.count()) + " ms";
  auto give_up = std::chrono::steady_clock::now() + options.connect_timeout;
  // What the handshake reports is this address's.
  handshake.clear();
  // Through an HTTP proxy, the library's SOCKS5 goes to this attempt's loopback bridge.
  std::unique_ptr<mqtt::ProxyBridge> bridge;
  // What a failure of the attempt names: the proxy's address, or the broker's.
  const std::string where = proxy ? "the proxy " + proxy->shown() + " (" + address + ")" : address;
  {
    // The non-blocking connect: a numeric address needs no look-up, and the TCP connect and the
    // handshake go on in the loop below. The broker's name still goes into the handshake (see
    // build_ssl_context). Through a proxy, `address` is the proxy's, and the library asks the
    // proxy for the broker by name.
    std::lock_guard socket_hold(socket_mutex);
    if (stop_requested()) return Step::over;
    std::string target = address;
    if (proxy) {
      target = settings.endpoint;
      try {
        rc = mqtt::route_through_proxy(client, *proxy, address, settings.endpoint,
                                       static_cast<int>(settings.port), options.connect_timeout,
                                       bridge);
      } catch (const std::exception& error) {
        failure = where + ": " + error.what();
        return Step::next_address;
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        failure = where + ": " + mosquitto_strerror(rc);
        return Step::next_address;
      }
    }
    errno = 0;
    rc = mosquitto_connect_async(client, target.c_str(), static_cast<int>(settings.port),
                                 keepalive_seconds);
    if (rc != MOSQ_ERR_SUCCESS) {
      failure = (proxy ? where + ": " : std::string()) + connect_error_description(rc, errno);
      return Step::next_address;
    }
  }
  // Why the tunnel did not open, when the proxy or its bridge knows.
  const auto tunnel_failure = [&] {
    if (bridge && !bridge->failure().empty()) failure = bridge->failure();
    if (failure.empty() && proxy && rc == MOSQ_ERR_PROXY) {
      failure = where + " did not open the tunnel to " + settings.endpoint + ":" +
                std::to_string(settings.port);
    }
  };
  // The library starts the handshake at once; when the connect has already failed (a refusal
  // on the same host comes back at once), the handshake's first write takes the socket's error
  // and leaves only errno to say why.
  const int early_error = errno;
  // The TCP connect, watched here so that its failure is reported as the system gives it and
  // the next address gets its turn.
  for (;;) {
    if (stop_requested()) return Step::over;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = where + ": no connection within " + bound;
      return Step::next_address;
    }
    const std::optional<int> outcome =
        connect_outcome(mosquitto_socket(client), std::min(left, ATTEMPT_POLL));
    if (!outcome) continue;
    if (*outcome == 0) break;
    const bool taken = *outcome == ENOTCONN && early_error != 0 && early_error != EINPROGRESS &&
                       early_error != EAGAIN && early_error != EWOULDBLOCK;
    failure = (proxy ? where + ": " : std::string()) +
              socket_error_description(taken ? early_error : *outcome);
    return Step::next_address;
  }
  // The handshake, then the broker's answer, each within the bound; then the connection. Until
  // the broker accepts, the loop wakes often enough to see a stop or the bound pass; after that
  // it sleeps until traffic, the library's next keep-alive check, the end of the silence the
  // connection may keep, or a publish from another thread (the library's socket-pair wake-up),
  // so that an idle session does no polling.
  give_up = std::chrono::steady_clock::now() + options.connect_timeout;
  bool shaken = false;
  bool cut = false;
  for (;;) {
    bool accepted_now;
    {
      std::lock_guard hold(mutex);
      accepted_now = attempt_accepted;
      if (!accepted_now && stopping) return Step::over;
    }
    int wait_ms = static_cast<int>(ATTEMPT_POLL.count());
    if (!accepted_now) {
      const auto now = std::chrono::steady_clock::now();
      if (!shaken && handshake.handshake_done()) {
        shaken = true;
        give_up = now + options.connect_timeout;
      }
      if (now >= give_up) {
        // A node that accepts connections and answers nothing (a hung broker) gives its turn
        // to the next address.
        tunnel_failure();
        if (failure.empty()) {
          failure = where + (shaken ? ": no answer from the broker within " + bound
                                    : ": no TLS handshake within " + bound);
        }
        return Step::next_address;
      }
    } else if (!cut) {
      wait_ms = watch_connection(cut);
    }
    rc = mosquitto_loop(client, wait_ms, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      if (!accepted_now) tunnel_failure();
      return Step::over;
    }
  }
}

// The attempt's failure, or the connection's loss, is handled here: a failed handshake ends the
// loop without a disconnect callback.
void QuorvinMQTTClient::Impl::run_network() {
  {
    std::lock_guard hold(mutex);
    attempt_accepted = false;
    attempt_refused = false;
    subscription_mid = -1;
    accepted_at.reset();
    subscription_granted.reset();
    loop_ending = false;
    loss_logged = false;
    library_error.clear();
  }
  handshake.clear();
  std::string connect_failure;
  int rc = MOSQ_ERR_SUCCESS;
  // A name with several addresses (the nodes of a cluster) is tried in a new order each time,
  // so that a fleet spreads over the nodes and a node that is down costs each device only one
  // bound now and then.
  std::vector<std::string> addresses = look_up(connect_failure);
  mqtt::shuffle(addresses, mqtt::random_up_to);
  // A handshake's failure names the cause (a certificate, a host name) that a later address's
  // refusal would hide: the last one any address gave is what the attempt reports.
  std::string tls_failure;
  for (std::size_t k = 0; k < addresses.size(); ++k) {
    connect_failure.clear();
    const Step step = connect_to(addresses[k], connect_failure, rc);
    if (std::string failed = handshake.failure(); !failed.empty()) tls_failure = std::move(failed);
    if (step == Step::over) break;
    if (k + 1 < addresses.size()) {
      const std::string& address = addresses[k];
      log->debug("MQTT connection failed: {}{} — trying the next address",
                 connect_failure.rfind(address + ": ", 0) == 0 ? "" : address + ": ",
                 connect_failure);
    }
  }
  bool log_failure = false, log_loss = false, as_error = false;
  std::string failure;
  {
    std::lock_guard hold(mutex);
    connected = false;
    loop_ending = true;
    // A retired session makes no further attempt; its end is the hand-over's (logged by the
    // disconnect callback).
    if (!stopping && !retiring) {
      retry_wanted = true;
      // Only a connection that proved healthy ends the run of retries.
      const bool healthy =
          subscription_granted &&
          std::chrono::steady_clock::now() - *subscription_granted >= options.healthy_after;
      if (healthy) failures = 0;
      ++failures;
      if (attempt_accepted) {
        log_loss = !loss_logged;
      } else if (!attempt_refused) {
        log_failure = true;
        failure = !tls_failure.empty()       ? tls_failure
                  : !connect_failure.empty() ? connect_failure
                  : !library_error.empty()   ? library_error
                                             : std::string(mosquitto_strerror(rc));
        last_failure = failure;
        as_error = !ever_accepted && !failure_logged;
        failure_logged = failure_logged || as_error;
      }
    }
  }
  changed.notify_all();
  acknowledgements.wake();
  if (log_loss) log->warn("Unexpected MQTT disconnect (code {}) — will retry", rc);
  if (log_failure && as_error) log->error("MQTT connection failed: {}", failure);
  if (log_failure && !as_error) log->debug("MQTT connection failed: {}", failure);
}

void QuorvinMQTTClient::Impl::connect() {
  if (client == nullptr) {
    log->warn(
        "Cannot connect to MQTT: the MQTT client library or the broker endpoint is not "
        "available");
    return;
  }
  {
    std::lock_guard hold(mutex);
    if (started || stopping) return;
    started = true;
    retry_wanted = true;  // the first attempt, at once
  }
  command_thread = std::thread([this] { run_commands(); });
  if (options.outbox) delivery = std::thread([this] { run_delivery(); });
  if (proxy) {
    log->info("Connecting to MQTT broker {}:{} through the proxy {} ({})", settings.endpoint,
              settings.port, proxy->shown(), proxy->source);
  } else {
    log->info("Connecting to MQTT broker {}:{}", settings.endpoint, settings.port);
  }
  supervisor = std::thread([this] { supervise(); });
}

void QuorvinMQTTClient::Impl::supervise() {
  std::unique_lock hold(mutex);
  for (;;) {
    changed.wait(hold, [&] { return stopping || retry_wanted; });
    if (stopping) return;
    retry_wanted = false;
    if (network.joinable()) {
      // The failed or lost connection's network thread has ended or is about to.
      hold.unlock();
      network.join();
      hold.lock();
    }
    if (failures > 0) {
      const auto delay = mqtt::retry_delay(options.retry_first, options.retry_cap, failures - 1,
                                           mqtt::random_up_to);
      log->debug(
          "Next MQTT connection attempt in {} ms (retry {} since the last healthy connection)",
          delay.count(), failures);
      if (changed.wait_for(hold, delay, [&] { return stopping || retiring; })) return;
    }
    if (retiring) return;
    network = std::thread([this] { run_network(); });
  }
}

void QuorvinMQTTClient::Impl::retire() {
  {
    std::lock_guard hold(mutex);
    retiring = true;
  }
  changed.notify_all();
  commands.hold();
  // Nothing the connection carried is left for the take-over to cut off.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  acknowledgements.wait_all(deadline, [&] { return !connected; });
}

void QuorvinMQTTClient::Impl::shutdown() {
  {
    std::lock_guard hold(mutex);
    if (stopping) return;
    stopping = true;
  }
  changed.notify_all();
  if (supervisor.joinable()) supervisor.join();

  if (network.joinable()) {
    // Connected: what was published is acknowledged first (closing the socket with the
    // broker's answers unread resets the connection, and the broker then drops what it has
    // not yet read), then a DISCONNECT goes out and the loop ends once it has left. Otherwise
    // nothing is sent; the loop is told to end, and a handshake still in progress is cut short.
    const bool was_connected = connected.load();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(was_connected ? 5 : 0);
    acknowledgements.wait_all(deadline, [&] { return !connected; });
    {
      std::lock_guard socket_hold(socket_mutex);
      mosquitto_disconnect(client);
    }
    bool ended;
    {
      std::unique_lock hold(mutex);
      ended = changed.wait_until(hold, deadline, [&] { return loop_ending; });
    }
    if (!ended) {
      std::lock_guard socket_hold(socket_mutex);
      cut_connection();
    }
    network.join();
  }
  connected = false;
  changed.notify_all();
  if (delivery.joinable()) delivery.join();

  commands.stop();
  // A handler that stops its own session cannot wait for itself: its thread ends when it
  // returns and is collected when the session is destroyed.
  if (command_thread.joinable() && command_thread.get_id() != std::this_thread::get_id()) {
    command_thread.join();
  }
}

void QuorvinMQTTClient::Impl::cut_connection() { shutdown_socket(mosquitto_socket(client)); }

}  // namespace quorvin
