// `quorvin reset-identity`: the device's identity removed before a machine is captured as an
// image, every other setting kept.
#include <ostream>

#include "quorvin/cli/cli.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/identity/lifecycle.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/service/service.hpp"

namespace quorvin {

namespace {

// The command that stops the service on this system.
std::string stop_command() {
  const std::string platform = platform_id();
  if (platform == "win32") return "sc stop orlimo-quorvin";
  if (platform == "darwin") return "sudo launchctl unload " + launchd_plist_path().string();
  return "sudo systemctl stop orlimo-quorvin";
}

}  // namespace

int cmd_reset_identity(std::ostream& out) {
  const ServiceState service = service_state();
  if (service.running) {
    out << "The agent's service is running: stop it first (" << stop_command()
        << "), then run reset-identity again. Nothing was removed.\n";
    return 1;
  }
  QuorvinConfig config = QuorvinConfig::load();
  const std::string device_id = config.device_id.empty() ? stored_device_id() : config.device_id;
  const auto removed = identity::reset_identity(config);
  if (removed.empty()) {
    out << "No identity to remove: no device id, certificate, key or fingerprint.\n";
    return 0;
  }
  for (const auto& path : removed) {
    out << "Removed " << path.string();
    if (path == device_id_file() && !device_id.empty()) out << " (device id " << device_id << ")";
    out << "\n";
  }
  out << "Kept every other setting (install key, URLs, company and contact details, update key). "
         "The next start makes a new device id and enrols as a new device.\n";
  return 0;
}

}  // namespace quorvin
