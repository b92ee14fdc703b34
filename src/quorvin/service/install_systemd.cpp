// Registration of the agent as a systemd service on Linux: the shipped unit written with this
// executable's path, then systemctl to load, enable and start it (and the reverse).
#include <array>
#include <filesystem>
#include <string_view>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/service/install_steps.hpp"
#include "quorvin/service/service.hpp"

namespace quorvin {

namespace {

namespace fs = std::filesystem;

Logger systemd_log() { return get_logger("quorvin.service"); }

// Hardening settings that hide whole folders from the service. An executable inside one of them
// could not even be started, so the unit goes without that setting.
struct HidingSetting {
  std::string_view prefix;
  std::array<std::string_view, 3> folders;  // empty entries fill the array
};
const HidingSetting kHidingSettings[] = {
    {"ProtectHome=", {"/home", "/root", "/run/user"}},
    {"PrivateTmp=", {"/tmp", "/var/tmp", ""}},
};

bool inside(const fs::path& path, std::string_view folder) {
  auto part = path.begin();
  for (const auto& expected : fs::path(folder)) {
    if (part == path.end() || *part != expected) return false;
    ++part;
  }
  return true;
}

bool drops_line(std::string_view line, const fs::path& executable) {
  for (const auto& setting : kHidingSettings) {
    if (line.substr(0, setting.prefix.size()) != setting.prefix) continue;
    for (const auto folder : setting.folders) {
      if (!folder.empty() && inside(executable, folder)) return true;
    }
  }
  return false;
}

// ExecStart's first word: the path in double quotes, so that spaces stay inside it, with % written
// as %% so that systemd expands no specifier. systemd expands no variables in this word, so $
// stays as it is. It refuses a quote, an apostrophe, a backslash or a control character here
// however they are escaped, and reads unit files as UTF-8.
std::string executable_word(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    throw ValueError("the executable path " + quoted_form(path) + " is not absolute");
  }
  for (const char32_t code_point : decode_utf8_lossless(path)) {
    if (code_point < 0x20 || code_point == 0x7f || code_point == '"' || code_point == '\'' ||
        code_point == '\\' || (code_point >= 0xd800 && code_point <= 0xdfff)) {
      throw ValueError("systemd cannot start the executable " + quoted_form(path) +
                       ": its path holds a quote, a backslash, a control character or bytes "
                       "that are not UTF-8");
    }
  }
  std::string word = "\"";
  for (const char c : path) {
    if (c == '%') word += '%';
    word += c;
  }
  return word + "\"";
}

}  // namespace

std::string systemd_unit(const std::string& executable_path) {
  const std::string exec_start = "ExecStart=" + executable_word(executable_path) + " run";
  const fs::path executable = fs::path(executable_path).lexically_normal();
  const std::string_view shipped = SHIPPED_SYSTEMD_UNIT;
  std::string unit;
  bool replaced = false;
  for (size_t start = 0; start < shipped.size();) {
    const size_t end = std::min(shipped.find('\n', start), shipped.size());
    const std::string_view line = shipped.substr(start, end - start);
    start = end + 1;
    if (line.substr(0, 10) == "ExecStart=") {
      unit += exec_start;
      replaced = true;
    } else if (drops_line(line, executable)) {
      continue;
    } else {
      unit += line;
    }
    unit += '\n';
  }
  if (!replaced) throw RuntimeError("the shipped systemd unit has no ExecStart line");
  return unit;
}

std::filesystem::path systemd_unit_path() { return system_path(SYSTEMD_UNIT_FILE); }

bool systemd_is_running() {
  std::error_code error;
  return fs::is_directory(system_path("/run/systemd/system"), error);
}

bool install_systemd_service(ServiceStart start) {
  try {
    const std::string unit = systemd_unit(get_executable_path());
    const fs::path path = systemd_unit_path();
    make_dirs(path.parent_path());
    write_file_atomic(path, unit, 0644);
    run_step({"systemctl", "daemon-reload"}, true);
    run_step({"systemctl", "enable", SERVICE_NAME}, true);
    // Started, or started again when it runs already (an install run a second time): an agent
    // left running would go on with the settings and enrolment it read at its start, and save
    // them over the new ones at its next save.
    if (start == ServiceStart::at_next_boot) {
      systemd_log()->info("systemd service installed, to start at the next boot: {}", SERVICE_NAME);
      return true;
    }
    run_step({"systemctl", "restart", SERVICE_NAME}, true);
    systemd_log()->info("systemd service installed and started: {}", SERVICE_NAME);
    return true;
  } catch (const std::exception& error) {
    systemd_log()->error("Failed to install systemd service: {}", error.what());
    return false;
  }
}

bool uninstall_systemd_service() {
  try {
    const fs::path path = systemd_unit_path();
    std::error_code error;
    // A dangling link counts as installed too: it is still the unit's name.
    const bool installed = fs::exists(fs::symlink_status(path, error));
    // While the unit is there the service must stop and lose its links before the file goes, or
    // systemd would keep running a service nothing describes any more.
    run_step({"systemctl", "disable", "--now", SERVICE_NAME}, installed);
    if (installed && !fs::remove(path, error) && error) {
      throw FileSystemError(errno_message(error.value(), path.string()), error.value());
    }
    run_step({"systemctl", "daemon-reload"}, true);
    systemd_log()->info("systemd service uninstalled: {}", SERVICE_NAME);
    return true;
  } catch (const std::exception& error) {
    systemd_log()->error("Failed to uninstall systemd service: {}", error.what());
    return false;
  }
}

}  // namespace quorvin
