// The Linux machine fingerprint: systemd's machine id and the firmware's product UUID.
#include <fstream>
#include <sstream>

#include "quorvin/identity/fingerprint_os.hpp"

namespace quorvin::identity::fingerprint_os {

namespace {

std::optional<std::string> read_component(const char* relative) {
  std::ifstream in(fingerprint_root() / relative);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return normalised_component(text.str());
}

}  // namespace

Fingerprint native_components() {
  Fingerprint result;
  if (auto id = read_component("etc/machine-id")) result["machine_id"] = *id;
  // Readable by root only on most systems: an agent run as another user leaves it out.
  if (auto uuid = read_component("sys/class/dmi/id/product_uuid")) result["product_uuid"] = *uuid;
  return result;
}

}  // namespace quorvin::identity::fingerprint_os
