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
    state.installed = file_exists(systemd_unit_path());
    state.running = ask({"systemctl", "is-active", "--quiet", SERVICE_NAME}).exit_code == 0;
    state.detail = "systemd unit " + systemd_unit_path().string();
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
