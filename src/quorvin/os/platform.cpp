// The platform identifier and its test override.
#include "quorvin/os/platform.hpp"

#include <mutex>

#include "quorvin/os/platform_os.hpp"

namespace quorvin {

namespace {

// A test may change the override while the agent's threads read it.
std::mutex& override_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& platform_override() {
  static std::optional<std::string> value;
  return value;
}

}  // namespace

std::string platform_id() {
  std::lock_guard hold(override_mutex());
  const auto& forced = platform_override();
  return forced ? *forced : platform_os::native_platform_id();
}

void set_platform_for_testing(std::optional<std::string> platform) {
  std::lock_guard hold(override_mutex());
  platform_override() = std::move(platform);
}

}  // namespace quorvin
