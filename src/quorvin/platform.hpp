#pragma once
// The platform identifier: "linux", "darwin" (macOS) or "win32" (Windows).
#include <optional>
#include <string>

namespace quorvin {

// The identifier of the system the agent runs on, or the one a test has set.
std::string platform_id();

// Test seam: pretend to run on another system (std::nullopt restores the real one).
// Set it before any second thread starts.
void set_platform_for_testing(std::optional<std::string> platform);

}  // namespace quorvin
