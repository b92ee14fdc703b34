/*
 * Answers which platform the agent runs on: the identifier fixed at compile time, unless an
 * override is set, with one mutex guarding both reads and changes of it.
 */
#include "quorvin/platform.hpp"

#include <mutex>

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

constexpr const char* native_platform() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

}  // namespace

std::string platform_id() {
  std::lock_guard hold(override_mutex());
  const auto& forced = platform_override();
  // The result is copied out before the lock is released, so a later override cannot alter it.
  return forced ? *forced : native_platform();
}

void set_platform_for_testing(std::optional<std::string> platform) {
  std::lock_guard hold(override_mutex());
  platform_override() = std::move(platform);
}

}  // namespace quorvin
