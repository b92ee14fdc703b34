// The MQTT session's side of the outbox: which messages wait there, and their delivery after
// each accepted connection, oldest first, one in flight at a time, paced.
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "quorvin/mqtt/session_impl.hpp"

namespace quorvin {

namespace {

// How often a delivery waiting for an acknowledgement, or for its next turn, looks whether
// disconnect() began.
constexpr std::chrono::milliseconds STOP_POLL{100};

}  // namespace

bool QuorvinMQTTClient::Impl::keepable_kind(const std::string& msg_type,
                                            mqtt::KeptKind& kind) const {
  if (!options.outbox) return false;
  // A heartbeat (one goes out at each connection) and a PONG (its PING is long gone) never wait.
  if (msg_type == "EVENT") {
    kind = mqtt::KeptKind::event;
    return true;
  }
  if ((msg_type == "TELEMETRY" || msg_type == "DISCOVERY") &&
      options.outbox->keeps(mqtt::KeptKind::report)) {
    kind = mqtt::KeptKind::report;
    return true;
  }
  return false;
}

bool QuorvinMQTTClient::Impl::must_wait() const { return !connected || !options.outbox->empty(); }

void QuorvinMQTTClient::Impl::keep(mqtt::KeptKind kind, const std::string& msg_type,
                                   const std::string& topic, const std::string& text) {
  try {
    const std::size_t dropped = options.outbox->keep(kind, topic, text);
    if (dropped > 0) {
      log->warn("Outbox full: dropped the {} oldest kept {} to make room for a new {}", dropped,
                kind == mqtt::KeptKind::event ? "event(s)" : "report(s)", msg_type);
    }
    log->debug("Kept {} in the outbox until the broker takes it", msg_type);
  } catch (const std::exception& error) {
    log->error("Could not keep {} for later delivery: {} — it is dropped", msg_type, error.what());
    return;
  }
  // Taken and released so that the delivery cannot miss the wake-up between its look and its
  // wait.
  { std::lock_guard hold(mutex); }
  changed.notify_all();
}

void QuorvinMQTTClient::Impl::run_delivery() {
  mqtt::Outbox& outbox = *options.outbox;
  std::uint64_t delivered_on = 0;  // the connection whose delivery has been logged
  std::unique_lock hold(mutex);
  for (;;) {
    changed.wait(hold, [&] { return stopping || (connected && !outbox.empty()); });
    if (stopping) return;
    const std::uint64_t connection = accepted.load();
    hold.unlock();
    if (connection != delivered_on) {
      delivered_on = connection;
      log->info("Delivering {} message(s) kept while the broker could not take them",
                outbox.size());
    }
    if (const std::optional<mqtt::KeptMessage> message = outbox.next()) {
      int rc = MOSQ_ERR_SUCCESS;
      const std::uint64_t ticket = acknowledgements.track([&] {
        int mid = 0;
        rc = mosquitto_publish(client, &mid, message->topic.c_str(),
                               static_cast<int>(message->payload.size()), message->payload.data(),
                               QOS, false);
        return rc == MOSQ_ERR_SUCCESS ? mid : -1;
      });
      if (ticket == 0) {
        // The connection ended meanwhile: the message waits for the next one.
        log->debug("Delivery of a kept message failed: {}", mosquitto_strerror(rc));
      } else {
        // Unacknowledged when a connection ends, it is sent again by the library on the next
        // one, so it is waited for, not sent again.
        // disconnect() waits for the acknowledgements while connected; only once the connection
        // is over does a stop leave the message for a later session.
        for (;;) {
          if (acknowledgements.wait_acknowledged(ticket, STOP_POLL)) {
            outbox.remove(message->id);
            break;
          }
          if (stop_requested() && !connected) return;
        }
      }
    }
    hold.lock();
    if (changed.wait_for(hold, options.outbox_interval, [&] { return stopping; })) return;
  }
}

}  // namespace quorvin
