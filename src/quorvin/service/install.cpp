// Registration of the agent with the system's service manager: a launchd daemon on macOS, a
// Windows service through NSSM or sc, and the dispatch that also reaches systemd on Linux.
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/service/install_steps.hpp"
#include "quorvin/service/service.hpp"

namespace quorvin {

namespace {

Logger log() { return get_logger("quorvin.service"); }

const char* const kDisplayName = "Orlimo Quorvin Agent";
const char* const kDescription = "Orlimo — IT Monitoring Agent";

std::filesystem::path& service_root() {
  static std::filesystem::path root;
  return root;
}

std::string describe(const std::vector<std::string>& argv) { return quoted_list(argv); }

std::string xml_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The service manager and NSSM refuse to create a service that exists, so a service registered
// before (an install run again, or an upgrade that enrols again) goes first: stopped, deleted,
// and its deletion awaited for up to 30 s, as a service whose process has not exited yet stays
// "marked for deletion" and still holds the name. Called only once the new enrolment is stored,
// so a failed enrolment never costs the machine its working service. Runs `sc` on the calling
// thread; logs and returns false when the old service cannot be removed.
bool remove_previous_windows_service() {
  if (!service_state().installed) return true;
  log()->info("Replacing the registered service {}", SERVICE_NAME);
  if (!uninstall_windows_service()) return false;
  for (int attempt = 0; attempt < 60; ++attempt) {
    if (!service_state().installed) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  log()->error("The previous service {} was not deleted within 30 s", SERVICE_NAME);
  return false;
}

}  // namespace

std::filesystem::path system_path(const std::string& path) {
  if (service_root().empty()) return path;
  return service_root() / std::filesystem::path(path).relative_path();
}

// A tool that cannot be started always fails; a non-zero exit status fails only a step that
// must succeed.
void run_step(const std::vector<std::string>& argv, bool must_succeed) {
  const ProcessResult result = run_process(argv);
  if (must_succeed && result.exit_code != 0) {
    throw RuntimeError("command " + describe(argv) + " exited with status " +
                       std::to_string(result.exit_code));
  }
}

std::string launchd_plist(const std::string& executable_path) {
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\">\n";
  text += "<dict>\n";
  text += "    <key>Label</key>\n";
  text += "    <string>" + xml_text(SERVICE_LABEL) + "</string>\n";
  text += "    <key>ProgramArguments</key>\n";
  text += "    <array>\n";
  text += "        <string>" + xml_text(executable_path) + "</string>\n";
  text += "        <string>run</string>\n";
  text += "    </array>\n";
  text += "    <key>RunAtLoad</key>\n";
  text += "    <true/>\n";
  text += "    <key>KeepAlive</key>\n";
  text += "    <true/>\n";
  text += "    <key>StandardOutPath</key>\n";
  text += "    <string>" + xml_text(MACOS_STDOUT_LOG) + "</string>\n";
  text += "    <key>StandardErrorPath</key>\n";
  text += "    <string>" + xml_text(MACOS_STDERR_LOG) + "</string>\n";
  text += "    <key>WorkingDirectory</key>\n";
  text += "    <string>" + xml_text(MACOS_WORKING_DIRECTORY) + "</string>\n";
  text += "</dict>\n";
  text += "</plist>\n";
  return text;
}

std::filesystem::path launchd_plist_path() {
  return system_path(std::string("/Library/LaunchDaemons/") + SERVICE_LABEL + ".plist");
}

bool install_macos_service(ServiceStart start) {
  try {
    const std::string plist = launchd_plist(get_executable_path());
    make_dirs(system_path(MACOS_LOG_DIR));
    const auto path = launchd_plist_path();
    make_dirs(path.parent_path());
    write_file_atomic(path, plist, 0644);
    if (start == ServiceStart::at_next_boot) {
      // launchd loads every daemon in /Library/LaunchDaemons at boot.
      log()->info("macOS service installed, to load at the next boot: {}", SERVICE_LABEL);
      return true;
    }
    run_step({"launchctl", "load", path.string()}, true);
    log()->info("macOS service installed and loaded: {}", SERVICE_LABEL);
    return true;
  } catch (const std::exception& error) {
    log()->error("Failed to install macOS service: {}", error.what());
    return false;
  }
}

bool uninstall_macos_service() {
  try {
    const auto path = launchd_plist_path();
    run_step({"launchctl", "unload", path.string()}, false);
    std::error_code error;
    if (std::filesystem::exists(path, error) && !std::filesystem::remove(path, error) && error) {
      throw FileSystemError(errno_message(error.value(), path.string()), error.value());
    }
    log()->info("macOS service uninstalled: {}", SERVICE_LABEL);
    return true;
  } catch (const std::exception& error) {
    log()->error("Failed to uninstall macOS service: {}", error.what());
    return false;
  }
}

std::optional<std::string> _find_nssm() {
  for (const char* candidate : {"nssm", "nssm.exe"}) {
    try {
      ProcessOptions options;
      options.capture_output = true;
      const ProcessResult result = run_process({"where", candidate}, options);
      if (result.exit_code != 0) continue;
      // A locator that succeeds without naming a program (Wine's is a stub that does) has not
      // found one.
      const auto first = result.output.find_first_not_of(" \t\r\n\f\v");
      if (first == std::string::npos) continue;
      const auto last = result.output.find_last_not_of(" \t\r\n\f\v");
      const std::string trimmed = result.output.substr(first, last - first + 1);
      std::string line = trimmed.substr(0, trimmed.find('\n'));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    } catch (const std::exception&) {
      // No locator: try the next name.
    }
  }
  return std::nullopt;
}

ServiceInstall install_windows_service(ServiceStart when) {
  ServiceInstall outcome;
  outcome.start_wanted = when == ServiceStart::now;
  try {
    const std::string exe = get_executable_path();
    std::vector<std::string> start;
    if (const auto nssm = _find_nssm()) {
      run_step({*nssm, "install", SERVICE_NAME, exe, "run"}, true);
      run_step({*nssm, "set", SERVICE_NAME, "DisplayName", kDisplayName}, true);
      run_step({*nssm, "set", SERVICE_NAME, "Description", kDescription}, true);
      run_step({*nssm, "set", SERVICE_NAME, "Start", "SERVICE_AUTO_START"}, true);
      log()->info("Windows service installed via NSSM: {}", SERVICE_NAME);
      start = {*nssm, "start", SERVICE_NAME};
    } else {
      const std::string image_path = "\"" + exe + "\" run";
      run_step({"sc", "create", SERVICE_NAME, "binPath=", image_path, "start=", "auto",
                "DisplayName=", kDisplayName},
               true);
      // Restart after an exit: the agent exits with a non-zero status after staging an update
      // (or on a fault), and without these actions the service would stay stopped.
      run_step({"sc", "failure", SERVICE_NAME, "reset=", "86400",
                "actions=", "restart/5000/restart/5000/restart/30000"},
               true);
      run_step({"sc", "failureflag", SERVICE_NAME, "1"}, true);
      log()->info("Windows service installed via sc.exe: {}", SERVICE_NAME);
      start = {"sc", "start", SERVICE_NAME};
    }
    outcome.installed = true;
    if (!outcome.start_wanted) return outcome;  // "start= auto": the next boot starts it
    // A service that does not start stays installed: the administrator mends the cause (the
    // manager's event log and the agent's log say what it was) and starts it.
    run_step(start, true);
    outcome.started = true;
  } catch (const std::exception& error) {
    if (outcome.installed) {
      log()->error("Windows service {} is installed but did not start: {}", SERVICE_NAME,
                   error.what());
    } else {
      log()->error("Failed to install Windows service: {}", error.what());
    }
  }
  return outcome;
}

bool uninstall_windows_service() {
  try {
    run_step({"sc", "stop", SERVICE_NAME}, false);
    run_step({"sc", "delete", SERVICE_NAME}, true);
    log()->info("Windows service uninstalled: {}", SERVICE_NAME);
    return true;
  } catch (const std::exception& error) {
    log()->error("Failed to uninstall Windows service: {}", error.what());
    return false;
  }
}

ServiceInstall install_service(ServiceStart start) {
  const std::string platform = platform_id();
  if (platform == "win32") {
    if (!remove_previous_windows_service()) {
      ServiceInstall none;
      none.start_wanted = start == ServiceStart::now;
      return none;
    }
    return install_windows_service(start);
  }
  // launchctl load, and systemctl enable and restart, register and start.
  bool done = false;
  if (platform == "darwin") {
    done = install_macos_service(start);
  } else if (platform == "linux" && systemd_is_running()) {
    done = install_systemd_service(start);
  } else {
    log()->error("Service installation not supported on {}", platform);
  }
  ServiceInstall outcome;
  outcome.installed = done;
  outcome.start_wanted = start == ServiceStart::now;
  outcome.started = done && outcome.start_wanted;
  return outcome;
}

bool stop_service() {
  const std::string platform = platform_id();
  try {
    if (platform == "win32") {
      run_step({"sc", "stop", SERVICE_NAME}, false);  // 1062: not started, also fine
    } else if (platform == "darwin") {
      run_step({"launchctl", "unload", launchd_plist_path().string()}, true);
    } else if (platform == "linux" && systemd_is_running()) {
      run_step({"systemctl", "stop", SERVICE_NAME}, true);  // returns once it has stopped
    } else {
      log()->error("Service control not supported on {}", platform);
      return false;
    }
    // `sc stop` only asks, and the agent may finish a network sweep first.
    for (int attempt = 0; attempt < 120; ++attempt) {
      if (!service_state().running) {
        log()->info("Service {} stopped", SERVICE_NAME);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    log()->error("The service {} did not stop within 60 s", SERVICE_NAME);
  } catch (const std::exception& error) {
    log()->error("Failed to stop the service {}: {}", SERVICE_NAME, error.what());
  }
  return false;
}

bool uninstall_service() {
  const std::string platform = platform_id();
  if (platform == "darwin") return uninstall_macos_service();
  if (platform == "win32") return uninstall_windows_service();
  if (platform == "linux" && systemd_is_running()) return uninstall_systemd_service();
  log()->error("Service uninstallation not supported on {}", platform);
  return false;
}

void set_service_root_for_testing(const std::filesystem::path& root) { service_root() = root; }

}  // namespace quorvin
