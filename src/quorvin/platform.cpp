#include "quorvin/platform.hpp"

namespace quorvin {

namespace {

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
  const auto& forced = platform_override();
  return forced ? *forced : native_platform();
}

void set_platform_for_testing(std::optional<std::string> platform) {
  platform_override() = std::move(platform);
}

}  // namespace quorvin
