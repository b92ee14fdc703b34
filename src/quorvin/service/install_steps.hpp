#pragma once
// The steps every service manager's installation shares: fixed system paths (below the test
// root when one is set) and running a service manager's tool. Internal to service/.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin {

// A fixed system path such as "/etc/systemd/system/...", below the root that
// set_service_root_for_testing has set, if any. Does not touch the file system.
std::filesystem::path system_path(const std::string& path);

// Runs a tool with its output on the console and waits for it. Throws FileNotFoundError or
// RuntimeError when it cannot be started, and RuntimeError naming the command and its exit
// status when it exits with a non-zero status and `must_succeed` is set.
void run_step(const std::vector<std::string>& argv, bool must_succeed);

// The text of the systemd unit shipped in packaging/systemd, built into the program.
extern const std::string_view SHIPPED_SYSTEMD_UNIT;

}  // namespace quorvin
