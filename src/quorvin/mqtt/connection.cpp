// The MQTT session's connection: each attempt, the supervisor's back-off, the network thread
// and its library callbacks, and the orderly stop.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvin/mqtt/backoff.hpp"
#include "quorvin/mqtt/session_impl.hpp"
#include "quorvin/os/net_socket.hpp"

namespace quorvin {

namespace {

// What a failed mosquitto_connect_async says: the system error behind it, or the library's text.
std::string connect_error_description(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return socket_error_description(saved_errno);
  return mosquitto_strerror(rc);
}

// How often a network thread still in an attempt looks whether disconnect() began: the bound
// on how long a stop waits for an attempt.
constexpr std::chrono::milliseconds ATTEMPT_POLL{100};

}  // namespace

// A look-up of the broker's name on a thread of its own, which nobody waits for: a resolver
// that hangs keeps that thread, never the session. The thread holds the only reference besides
// the session's.
struct mqtt::NameLookup {
  std::mutex mutex;
  bool done = false;
  std::vector<std::string> addresses;
  std::string failure;
};

namespace {

// Starts the look-up of `host` with `resolver`, or with resolve_host when it is empty.
std::shared_ptr<mqtt::NameLookup> start_lookup(const std::string& host,
                                               const QuorvinMQTTClient::Resolver& resolver) {
  auto lookup = std::make_shared<mqtt::NameLookup>();
  std::thread([lookup, host, resolver] {
    std::vector<std::string> addresses;
    std::string failure;
    try {
      addresses = resolver ? resolver(host) : resolve_host(host);
      if (addresses.empty()) failure = "cannot resolve " + host + ": no address";
    } catch (const std::exception& error) {
      failure = error.what();
    }
    std::lock_guard hold(lookup->mutex);
    lookup->addresses = std::move(addresses);
    lookup->failure = std::move(failure);
    lookup->done = true;
  }).detach();
  return lookup;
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
    last_failure.clear();
    ever_accepted = true;
    // What the last connection left unacknowledged stays awaited: the library sends it again
    // on this one.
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
  acknowledgements.wake();
  if (rc == 0) return;
  // The library would reconnect by itself after a pause; this connection ends here instead,
  // and the supervisor makes the next attempt with its back-off.
  mosquitto_disconnect(client);
  if (was_accepted) log->warn("Unexpected MQTT disconnect (code {}) — will retry", rc);
}

bool QuorvinMQTTClient::Impl::stop_requested() const {
  std::lock_guard hold(mutex);
  return stopping;
}

std::vector<std::string> QuorvinMQTTClient::Impl::look_up(std::string& failure) {
  if (!pending_lookup) pending_lookup = start_lookup(settings.endpoint, resolver);
  const auto give_up = std::chrono::steady_clock::now() + options.connect_timeout;
  for (;;) {
    {
      std::unique_lock hold(pending_lookup->mutex);
      if (pending_lookup->done) {
        failure = std::move(pending_lookup->failure);
        std::vector<std::string> addresses = std::move(pending_lookup->addresses);
        hold.unlock();
        pending_lookup.reset();
        return addresses;
      }
    }
    std::unique_lock hold(mutex);
    if (changed.wait_for(hold, ATTEMPT_POLL, [&] { return stopping; })) return {};
    if (std::chrono::steady_clock::now() >= give_up) {
      failure = "cannot resolve " + settings.endpoint + ": no answer within " +
                std::to_string(options.connect_timeout.count()) + " ms";
      return {};
    }
  }
}

QuorvinMQTTClient::Impl::Step QuorvinMQTTClient::Impl::connect_to(const std::string& address,
                                                                  std::string& failure, int& rc) {
  const auto give_up = std::chrono::steady_clock::now() + options.connect_timeout;
  {
    // The non-blocking connect: a numeric address needs no look-up, and the TCP connect and the
    // handshake go on in the loop below. The broker's name still goes into the handshake (see
    // build_ssl_context).
    std::lock_guard socket_hold(socket_mutex);
    if (stop_requested()) return Step::over;
    errno = 0;
    rc = mosquitto_connect_async(client, address.c_str(), static_cast<int>(settings.port),
                                 keepalive_seconds);
    if (rc != MOSQ_ERR_SUCCESS) {
      failure = connect_error_description(rc, errno);
      return Step::next_address;
    }
  }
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
      failure = address + ": no connection within " +
                std::to_string(options.connect_timeout.count()) + " ms";
      return Step::next_address;
    }
    const std::optional<int> outcome =
        connect_outcome(mosquitto_socket(client), std::min(left, ATTEMPT_POLL));
    if (!outcome) continue;
    if (*outcome == 0) break;
    const bool taken = *outcome == ENOTCONN && early_error != 0 && early_error != EINPROGRESS &&
                       early_error != EAGAIN && early_error != EWOULDBLOCK;
    failure = socket_error_description(taken ? early_error : *outcome);
    return Step::next_address;
  }
  // The handshake and the connection. Until the broker accepts, the loop wakes often enough to
  // see a stop or the bound pass; after that it sleeps until traffic, the next keep-alive ping,
  // or a publish from another thread (the library's socket-pair wake-up), so that an idle
  // session does no polling.
  for (;;) {
    bool accepted_now;
    {
      std::lock_guard hold(mutex);
      accepted_now = attempt_accepted;
      if (!accepted_now && stopping) return Step::over;
    }
    if (!accepted_now && std::chrono::steady_clock::now() >= give_up) {
      failure = address + ": no answer from the broker within " +
                std::to_string(options.connect_timeout.count()) + " ms";
      return Step::over;
    }
    const int wait_ms =
        accepted_now ? keepalive_seconds * 1000 : static_cast<int>(ATTEMPT_POLL.count());
    rc = mosquitto_loop(client, wait_ms, 1);
    if (rc != MOSQ_ERR_SUCCESS) return Step::over;
  }
}

// The attempt's failure, or the connection's loss, is handled here: a failed handshake ends the
// loop without a disconnect callback.
void QuorvinMQTTClient::Impl::run_network() {
  {
    std::lock_guard hold(mutex);
    attempt_accepted = false;
    attempt_refused = false;
    loop_ending = false;
    loss_logged = false;
    library_error.clear();
  }
  handshake.clear();
  std::string connect_failure;
  int rc = MOSQ_ERR_SUCCESS;
  for (const std::string& address : look_up(connect_failure)) {
    connect_failure.clear();
    if (connect_to(address, connect_failure, rc) == Step::over) break;
  }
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
  log->info("Connecting to MQTT broker {}:{}", settings.endpoint, settings.port);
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
      if (changed.wait_for(hold, delay, [&] { return stopping; })) return;
    }
    network = std::thread([this] { run_network(); });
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

  commands.stop();
  // A handler that stops its own session cannot wait for itself: its thread ends when it
  // returns and is collected when the session is destroyed.
  if (command_thread.joinable() && command_thread.get_id() != std::this_thread::get_id()) {
    command_thread.join();
  }
}

void QuorvinMQTTClient::Impl::cut_connection() { shutdown_socket(mosquitto_socket(client)); }

}  // namespace quorvin
