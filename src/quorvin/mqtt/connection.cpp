// The MQTT session's connection: each attempt, the supervisor's back-off, the network thread
// and its library callbacks, and the orderly stop.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "quorvin/mqtt/backoff.hpp"
#include "quorvin/mqtt/session_impl.hpp"
#include "quorvin/os/net_socket.hpp"

namespace quorvin {

namespace {

// What a failed mosquitto_connect says: the system error behind it, or the library's text.
std::string connect_error_description(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return mqtt::errno_description(saved_errno);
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
  static_cast<Impl*>(self)->_on_publish(mid);
}

void QuorvinMQTTClient::Impl::_on_publish(int mid) {
  {
    std::lock_guard hold(mutex);
    if (unacknowledged.erase(mid) == 0) acknowledged_early.insert(mid);
  }
  changed.notify_all();
}

void QuorvinMQTTClient::Impl::_on_connect(int rc) {
  if (rc != 0) {
    log->error("MQTT connection failed with code {}", rc);
    std::lock_guard hold(mutex);
    attempt_refused = true;
    return;
  }
  // Logged first, so that this line comes before anything a waiting thread does next.
  log->info("Connected to MQTT broker");
  {
    std::lock_guard hold(mutex);
    attempt_accepted = true;
    ever_accepted = true;
    unacknowledged.clear();  // a new session: the broker acknowledges nothing from the last one
    acknowledged_early.clear();
    failures = 0;
    connected = true;
    ++accepted;
  }
  changed.notify_all();
  const std::string topic = prefix + "/commands";
  mosquitto_subscribe(client, nullptr, topic.c_str(), QOS);
  log->info("Subscribed to {}", topic);
  if (options.on_accepted) options.on_accepted();
}

void QuorvinMQTTClient::Impl::_on_disconnect(int rc) {
  bool was_accepted;
  {
    std::lock_guard hold(mutex);
    connected = false;
    was_accepted = attempt_accepted;
    loss_logged = loss_logged || (rc != 0 && was_accepted && !stopping);
  }
  changed.notify_all();
  if (rc == 0) return;
  // The library would reconnect by itself after a pause; this connection ends here instead,
  // and the supervisor makes the next attempt with its back-off.
  mosquitto_disconnect(client);
  if (was_accepted) log->warn("Unexpected MQTT disconnect (code {}) — will retry", rc);
}

// A failed handshake ends the loop without a disconnect callback, so its end is handled here.
// The loop sleeps until traffic, the next keep-alive ping, or a publish from another thread
// (the library's socket-pair wake-up): the keep-alive as time-out means no idle polling.
void QuorvinMQTTClient::Impl::run_network() {
  const int rc = mosquitto_loop_forever(client, keepalive_seconds * 1000, 1);
  const std::string tls_failure = handshake.failure();
  bool log_failure = false, log_loss = false, as_error = false;
  std::string failure;
  {
    std::lock_guard hold(mutex);
    connected = false;
    loop_ending = true;
    if (!stopping) {
      retry_wanted = true;
      ++failures;
      if (attempt_accepted) {
        log_loss = !loss_logged;
      } else if (!attempt_refused) {
        log_failure = true;
        failure = !tls_failure.empty()     ? tls_failure
                  : !library_error.empty() ? library_error
                                           : std::string(mosquitto_strerror(rc));
        as_error = !ever_accepted && !failure_logged;
        failure_logged = failure_logged || as_error;
      }
    }
  }
  changed.notify_all();
  if (log_loss) log->warn("Unexpected MQTT disconnect (code {}) — will retry", rc);
  if (log_failure && as_error) log->error("MQTT connection failed: {}", failure);
  if (log_failure && !as_error) log->debug("MQTT connection failed: {}", failure);
}

std::string QuorvinMQTTClient::Impl::attempt() {
  {
    std::lock_guard hold(mutex);
    attempt_accepted = false;
    attempt_refused = false;
    loop_ending = false;
    loss_logged = false;
    library_error.clear();
  }
  handshake.clear();
  errno = 0;
  const int rc = mosquitto_connect(client, settings.endpoint.c_str(),
                                   static_cast<int>(settings.port), keepalive_seconds);
  const int saved_errno = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    const std::string tls_failure = handshake.failure();
    std::lock_guard hold(mutex);
    std::string description = !tls_failure.empty() ? tls_failure
                              : rc == MOSQ_ERR_TLS && !library_error.empty()
                                  ? library_error
                                  : connect_error_description(rc, saved_errno);
    return description.empty() ? "unknown failure" : description;
  }
  std::lock_guard hold(mutex);
  if (stopping) return {};  // nothing runs on this socket; destroying the client closes it
  network = std::thread([this] { run_network(); });
  return {};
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
  }
  command_thread = std::thread([this] { run_commands(); });
  log->info("Connecting to MQTT broker {}:{}", settings.endpoint, settings.port);
  const std::string failure = attempt();
  if (!failure.empty()) {
    log->error("MQTT connection failed: {}", failure);
    std::lock_guard hold(mutex);
    failure_logged = true;
    retry_wanted = true;
    failures = 1;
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
    const auto delay = mqtt::retry_delay(options.retry_first, options.retry_cap,
                                         std::max(0, failures - 1), mqtt::random_up_to);
    if (changed.wait_for(hold, delay, [&] { return stopping; })) return;
    hold.unlock();
    const std::string failure = attempt();
    hold.lock();
    if (!failure.empty()) {
      ++failures;
      retry_wanted = true;
      const bool as_error = !ever_accepted && !failure_logged;
      failure_logged = failure_logged || as_error;
      hold.unlock();
      if (as_error) {
        log->error("MQTT connection failed: {}", failure);
      } else {
        log->debug("MQTT connection failed: {}", failure);
      }
      hold.lock();
    }
  }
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
    {
      std::unique_lock hold(mutex);
      changed.wait_until(hold, deadline, [&] { return unacknowledged.empty() || !connected; });
    }
    mosquitto_disconnect(client);
    {
      std::unique_lock hold(mutex);
      if (!changed.wait_until(hold, deadline, [&] { return loop_ending; })) cut_connection();
    }
    network.join();
  }
  connected = false;

  commands.stop();
  // A handler that stops its own session cannot wait for itself: its thread ends when it
  // returns and is collected when the session is destroyed.
  if (command_thread.joinable() && command_thread.get_id() != std::this_thread::get_id()) {
    command_thread.join();
  }
}

void QuorvinMQTTClient::Impl::cut_connection() { shutdown_socket(mosquitto_socket(client)); }

}  // namespace quorvin
