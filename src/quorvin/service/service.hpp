#pragma once
// The agent's registration with the system's service manager: launchd on macOS, NSSM or sc on
// Windows, systemd on Linux.
//
// Logs to "quorvin.service".
#include <filesystem>
#include <optional>
#include <string>

#include "quorvin/config/config.hpp"

namespace quorvin {

inline constexpr const char* SERVICE_NAME = "orlimo-quorvin";
inline constexpr const char* SERVICE_LABEL = "ai.orlimo.quorvin";
inline constexpr const char* MACOS_LOG_DIR = "/Library/Logs/Orlimo";
inline constexpr const char* MACOS_STDOUT_LOG = "/Library/Logs/Orlimo/quorvin.log";
inline constexpr const char* MACOS_STDERR_LOG = "/Library/Logs/Orlimo/quorvin-error.log";
inline constexpr const char* MACOS_WORKING_DIRECTORY =
    "/Library/Application Support/Orlimo/Quorvin";
inline constexpr const char* SYSTEMD_UNIT_FILE = "/etc/systemd/system/orlimo-quorvin.service";

// When an installed service starts: now (and at every boot), or only from the next boot (an
// image being prepared: the machines made from it start it, this one does not).
enum class ServiceStart { now, at_next_boot };

// What installing the service came to: true for a service registered and, when asked to start
// now, started.
struct ServiceInstall {
  bool installed = false;  // registered with the service manager, and left so
  bool started = false;    // the manager started it
  bool start_wanted = true;
  explicit operator bool() const { return installed && (started || !start_wanted); }
};

// Registers the agent with the system's service manager and starts it (with
// ServiceStart::at_next_boot: registers it to start at boot only); false (after an error
// line) on failure or on a system without one supported (Linux without systemd among them). On
// Windows a service that was registered but did not start stays registered, so that the
// administrator can mend the cause and start it: `installed` without `started`. On Windows it
// first stops and deletes a service registered before (waiting up to 30 s for the deletion), as
// sc and NSSM create no service over an existing one: callers that enrol call it only after the
// enrolment is stored. Each runs the manager's tools one at a time on the calling thread and
// lets no error escape.
ServiceInstall install_service(ServiceStart start = ServiceStart::now);
bool uninstall_service();
// At the next boot only: the property list is written and not loaded.
bool install_macos_service(ServiceStart start = ServiceStart::now);
bool uninstall_macos_service();
ServiceInstall install_windows_service(ServiceStart start = ServiceStart::now);
bool uninstall_windows_service();
// Whether systemd is the init system: /run/systemd/system exists (below the test root when set).
bool systemd_is_running();
// Writes SYSTEMD_UNIT_FILE atomically from the shipped unit with this executable's path, then runs
// "systemctl daemon-reload", "systemctl enable orlimo-quorvin" and "systemctl restart
// orlimo-quorvin" (which starts it, or starts a running agent anew with the new settings; left out
// for ServiceStart::at_next_boot); each must succeed.
bool install_systemd_service(ServiceStart start = ServiceStart::now);
// Runs "systemctl disable --now orlimo-quorvin" (must succeed while the unit file exists; with
// no file there is nothing installed and its status is ignored), deletes the unit file and runs
// "systemctl daemon-reload" (must succeed).
bool uninstall_systemd_service();
// The shipped systemd unit with ExecStart running `executable_path run`. The path is quoted and
// its % doubled; ProtectHome or PrivateTmp is left out when the path lies in a folder that it
// hides. Throws ValueError for a path that is not absolute or that systemd refuses to run (a
// quote, a backslash, a control character, bytes that are not UTF-8).
std::string systemd_unit(const std::string& executable_path);
std::filesystem::path systemd_unit_path();
// The NSSM program found by "where", if any.
std::optional<std::string> _find_nssm();
// The launchd property list that starts `executable_path run`, and where it is written.
std::string launchd_plist(const std::string& executable_path);
std::filesystem::path launchd_plist_path();
// What the system's service manager says about the agent's service.
struct ServiceState {
  bool installed = false;  // registered (systemd knows the unit, launchd plist, Windows service)
  bool running = false;    // active now
  bool disabled = false;   // registered but not started at boot (systemd's is-enabled says so)
  std::string detail;      // which registration was asked about, or why none could be
};

// Asks the service manager (systemctl is-enabled and is-active, launchctl list, sc query; below the
// test root for the files) on the calling thread. Lets no error escape: a tool that cannot be
// started counts as "not running".
ServiceState service_state();

// Stops the agent's running service and waits until the manager no longer reports it running
// ("systemctl stop", "launchctl unload", "sc stop" and up to 60 s of "sc query"); the
// registration stays. True when it is not running afterwards. Runs the tools on the calling
// thread; logs and lets no error escape.
bool stop_service();

// Test seam: the fixed system paths (/Library/..., /etc/systemd/..., /run/systemd/...) are taken
// below `root` (empty: the real ones).
void set_service_root_for_testing(const std::filesystem::path& root);

}  // namespace quorvin
