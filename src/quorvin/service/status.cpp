// Whether the agent's service is registered with the system's service manager and running.
#include <filesystem>

#include "quorvin/os/platform.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/service/service.hpp"

namespace quorvin {

namespace {

// The tool's exit status and output; a tool that cannot be started counts as failing.
ProcessResult ask(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.capture_output = true;
  options.timeout = std::chrono::seconds(15);
  try {
    return run_process(argv, options);
  } catch (const std::exception& error) {
    ProcessResult failed;
    failed.output = error.what();
    return failed;
  }
}

// The first word of a tool's answer ("enabled\n" -> "enabled").
std::string first_word(const std::string& text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_first_of(" \t\r\n", start) - start);
}

// An answer of `systemctl is-enabled` that exits non-zero yet names a unit systemd knows, one
// it does not start at boot. The states it answers with exit status 0 (enabled,
// enabled-runtime, alias, static, indirect, generated, transient) need no list. ("not-found",
// or an error message, is a unit it does not know.)
bool is_known_unit_state(const std::string& answer) {
  for (const char* state : {"linked", "linked-runtime", "masked", "masked-runtime", "disabled"}) {
    if (answer == state) return true;
  }
  return false;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

ServiceState service_state() {
  const std::string platform = platform_id();
  ServiceState state;
  if (platform == "linux") {
    if (!systemd_is_running()) {
      state.detail = "systemd is not the init system: no service manager to ask";
      return state;
    }
    // systemd itself, wherever the unit lies (a package puts it in /usr/lib/systemd/system).
    const std::string unit = std::string(SERVICE_NAME) + ".service";
    const ProcessResult enabled = ask({"systemctl", "is-enabled", unit});
    const std::string answer = first_word(enabled.output);
    state.installed = enabled.exit_code == 0 || is_known_unit_state(answer);
    state.disabled = state.installed && enabled.exit_code != 0;
    const ProcessResult active = ask({"systemctl", "is-active", unit});
    state.running = active.exit_code == 0;
    const std::string activity = first_word(active.output);
    state.detail = "systemd unit " + unit + " (" + (answer.empty() ? "not found" : answer) + ", " +
                   (activity.empty() ? "inactive" : activity) + ")";
  } else if (platform == "darwin") {
    state.installed = file_exists(launchd_plist_path());
    const ProcessResult listed = ask({"launchctl", "list", SERVICE_LABEL});
    state.running = listed.exit_code == 0 && listed.output.find("\"PID\" = ") != std::string::npos;
    state.detail = "launchd job " + std::string(SERVICE_LABEL);
  } else if (platform == "win32") {
    const ProcessResult query = ask({"sc", "query", SERVICE_NAME});
    state.installed = query.exit_code == 0;
    state.running = state.installed && query.output.find("RUNNING") != std::string::npos;
    state.detail = "Windows service " + std::string(SERVICE_NAME);
  } else {
    state.detail = "service installation is not supported on " + platform;
  }
  return state;
}

}  // namespace quorvin
