#pragma once
// The machine's own proxy setting, where the system keeps one for services (the WinHTTP
// default proxy on Windows; none elsewhere).
#include <optional>
#include <string>

namespace quorvin {

struct SystemProxySetting {
  std::string proxy;   // the proxy list as the system gives it
  std::string bypass;  // the names it exempts, as the system gives them
};

// The machine-wide setting, read each call; nothing when the system has none or none is set.
// Never throws; any thread.
std::optional<SystemProxySetting> system_proxy_setting();

}  // namespace quorvin
