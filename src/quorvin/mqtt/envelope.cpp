// The outbound message envelope and the event wrapper.
#include "quorvin/mqtt/envelope.hpp"

#include "quorvin/common/text.hpp"
#include "quorvin/common/utc_time.hpp"

namespace quorvin {

// Builds the JSON of an outbound message in two layers: make_event_payload shapes the inner
// payload of an event, and make_envelope wraps that or another payload. The overload without a
// time only reads the system clock and hands over to the other.
Json make_envelope(const std::string& device_id, const std::string& msg_type, const Json& payload,
                   std::chrono::system_clock::time_point when) {
  Json envelope = Json::object();
  envelope["v"] = 1;
  envelope["ts"] = utc_timestamp(when);
  envelope["device_id"] = device_id;
  envelope["type"] = msg_type;
  envelope["payload"] = payload;
  return envelope;
}

Json make_envelope(const std::string& device_id, const std::string& msg_type, const Json& payload) {
  return make_envelope(device_id, msg_type, payload, std::chrono::system_clock::now());
}

Json make_event_payload(const std::string& event_type, const Json& payload) {
  Json wrapped = Json::object();
  wrapped["event_type"] = ascii_upper(event_type);
  if (payload.is_object()) {
    // Members are copied as they are, so {"event_type": "x"} wrapped as "boot" ends as "x", not
    // "BOOT" or "X".
    for (const auto& [key, value] : payload.items()) wrapped[key] = value;
  }
  return wrapped;
}

}  // namespace quorvin
