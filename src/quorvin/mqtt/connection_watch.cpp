// The MQTT session's watch over an accepted connection: the broker's answer to the
// subscription (granted, refused, or none within the bound) and the silence after which a
// broker that stopped answering is left.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "quorvin/mqtt/session_impl.hpp"

namespace quorvin {

void QuorvinMQTTClient::Impl::on_subscribe(int mid, int count, const int* granted) {
  const std::string topic = prefix + "/commands";
  // A granted QoS is 0 to 2; 0x80 is the broker's refusal.
  const bool refused = count < 1 || granted == nullptr || granted[0] < 0 || granted[0] > 2;
  {
    std::lock_guard hold(mutex);
    if (mid != subscription_mid) return;
    if (!refused) {
      subscription_granted = std::chrono::steady_clock::now();
    } else {
      // The refusal is this connection's one line; its end is no surprise.
      loss_logged = true;
      connected = false;
    }
  }
  if (!refused) {
    log->debug("The broker granted the subscription to {} at QoS {}", topic, granted[0]);
    return;
  }
  changed.notify_all();
  log->error("Broker refused the subscription to {}", topic);
  // On the network thread, inside the library's callback, as the disconnect callback's own end
  // of a connection: the socket lock is not taken here (it is held around calls into the
  // library, which would take its own locks in the other order).
  mosquitto_disconnect(client);
}

int QuorvinMQTTClient::Impl::watch_connection(bool& cut) {
  using std::chrono::milliseconds;
  const milliseconds keepalive = std::chrono::seconds(keepalive_seconds);
  const milliseconds silence_bound = keepalive * 3 / 2;
  const auto now = std::chrono::steady_clock::now();
  // The broker's answer to the subscription is awaited within the connect bound: a broker that
  // accepts the connection and never answers (a node that hangs just then, a cluster that
  // loses the request) would otherwise leave a session that is connected and hears nothing.
  std::optional<std::chrono::steady_clock::time_point> subscribe_by;
  bool unanswered = false;
  {
    std::lock_guard hold(mutex);
    if (connected && accepted_at && !subscription_granted) {
      subscribe_by = *accepted_at + options.connect_timeout;
      unanswered = now >= *subscribe_by;
      if (unanswered) {
        // This connection's one line; its end is no surprise.
        loss_logged = true;
        connected = false;
      }
    }
  }
  if (unanswered) {
    changed.notify_all();
    log->error(
        "The broker did not answer the subscription to {}/commands within {} ms — ending "
        "the connection",
        prefix, options.connect_timeout.count());
    std::lock_guard socket_hold(socket_mutex);
    mosquitto_disconnect(client);
    cut = true;
    return static_cast<int>(ATTEMPT_POLL.count());
  }
  const auto last = handshake.last_received();
  if (now - last >= silence_bound) {
    log->warn("Nothing came from the MQTT broker for {} s — ending the connection",
              std::chrono::duration_cast<std::chrono::seconds>(now - last).count());
    std::lock_guard socket_hold(socket_mutex);
    cut_connection();
    cut = true;
    return static_cast<int>(ATTEMPT_POLL.count());
  }
  // The library pings once nothing came for a keep-alive, counted in whole seconds, but looks
  // only when its loop runs: the loop wakes just after that moment, at the bound, and at the
  // subscription's bound while its answer is awaited.
  auto next = last + silence_bound;
  const auto ping_due = last + keepalive + milliseconds(500);
  if (ping_due > now) next = std::min(next, ping_due);
  if (subscribe_by) next = std::min(next, *subscribe_by);
  const auto wait = std::chrono::duration_cast<milliseconds>(next - now) + milliseconds(1);
  return static_cast<int>(std::min(wait, keepalive).count());
}

}  // namespace quorvin
