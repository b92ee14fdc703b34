// `quorvin reset-identity` and `quorvin install --reset-identity`: the device's identity removed
// before a machine is captured as an image, every other setting kept.
#include <iostream>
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

// Removes the identity from `config` and its files and prints what went ("Removed PATH" lines,
// or that there was none), with `indent` before each line. True when something was removed.
// Throws FileSystemError.
bool remove_identity(QuorvinConfig& config, std::ostream& out, const std::string& indent) {
  const std::string device_id = config.device_id.empty() ? stored_device_id() : config.device_id;
  const auto removed = identity::reset_identity(config);
  if (removed.empty()) {
    out << indent << "No identity to remove: no device id, certificate, key or fingerprint.\n";
    return false;
  }
  for (const auto& path : removed) {
    out << indent << "Removed " << path.string();
    if (path == device_id_file() && !device_id.empty()) out << " (device id " << device_id << ")";
    out << "\n";
  }
  return true;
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
  if (!remove_identity(config, out, "")) return 0;
  out << "Kept every other setting (install key, URLs, company and contact details, update key). "
         "The next start makes a new device id and enrols as a new device.\n";
  return 0;
}

int install_for_image(QuorvinConfig& config) {
  if (service_state().running) {
    std::cout << "  Stopping the service " << SERVICE_NAME << "..." << std::endl;
    if (!stop_service()) {
      std::cout << "  ✗ The service did not stop: nothing was removed\n" << std::flush;
      return 1;
    }
  }
  remove_identity(config, std::cout, "  ");
  config.save();
  std::cout << "  Configuration saved to " << config_file().string()
            << " (install key, URLs, company and contact details kept; no device id)\n";
  std::cout << "  Installing as system service, to start at the next boot..." << std::endl;
  const ServiceInstall service = install_service(ServiceStart::at_next_boot);
  if (!service) {
    std::cout << "  ✗ Service installation failed\n" << std::flush;
    return 1;
  }
  std::cout << "  ✓ Service installed, not started: capture the image now. Each machine "
               "started from it makes its own device id and enrols at its first boot.\n"
            << std::flush;
  return 0;
}

}  // namespace quorvin
