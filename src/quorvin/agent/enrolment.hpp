#pragma once
// Enrolment with the platform: the one HTTPS request that sends this device's identity and
// inventory, and the storing of the MQTT endpoint and certificates its answer provisions. Called
// by the running agent and by the install commands, which build no MQTT session for it.
#include <functional>
#include <string>

#include "quorvin/common/json_util.hpp"
#include "quorvin/config/config.hpp"

namespace quorvin {

// Enrols the device the configuration describes: posts its identity, settings and the inventory
// `collect_inventory` gives to the configuration's api_url, and stores the answer's MQTT material
// (accept_enrolment_answer). True when the platform accepted and the material was stored. Never
// throws: every failure (the inventory's included) is logged to "quorvin.agent" and gives false,
// leaving the record and files as they were. `should_stop`, when given, is asked during the
// request; a true answer ends it within a second (logged as a stop, false). Blocks up to 15 s per
// network wait; takes the configuration's lock while it reads and stores. Any one thread.
bool enrol(QuorvinConfig& config, const std::function<Json()>& collect_inventory,
           const std::function<bool()>& should_stop = {});

// Takes a successful (2xx) enrolment answer's body: logs its message and stores its MQTT
// material. Throws on a malformed answer or a file-system failure, leaving the record and files
// as they were. Takes the configuration's lock.
void accept_enrolment_answer(QuorvinConfig& config, const std::string& body);

// Stores the endpoint, port and certificate material of an enrolment answer's `mqtt` object
// (the certificate files mode 0600, in DATA_DIR/mqtt) and saves the configuration. Throws on a
// malformed answer or a file-system failure, leaving the record and files as they were. Takes
// the configuration's lock for the whole change.
void store_mqtt_material(QuorvinConfig& config, const Json& mqtt);

}  // namespace quorvin
