#pragma once
// The JSON envelope around every outbound MQTT message, and the event wrapper inside it.
#include <chrono>
#include <string>

#include "quorvin/common/json_util.hpp"

namespace quorvin {

// The envelope: {"v": 1, "ts": ..., "device_id": ..., "type": ..., "payload": ...}, stamped
// now or at the given moment. The type is kept as given; the payload is copied unchanged.
// Safe on any thread; never throws beyond allocation.
Json make_envelope(const std::string& device_id, const std::string& msg_type, const Json& payload);
Json make_envelope(const std::string& device_id, const std::string& msg_type, const Json& payload,
                   std::chrono::system_clock::time_point when);

// The event wrapper: event_type (upper-cased) first, then the payload's members; a payload
// member named event_type replaces the value in place. A payload that is not an object adds
// nothing. Safe on any thread.
Json make_event_payload(const std::string& event_type, const Json& payload);

}  // namespace quorvin
