// POSIX systems keep no machine-wide proxy setting for services: the environment is all.
#include "quorvin/common/system_proxy.hpp"

namespace quorvin {

std::optional<SystemProxySetting> system_proxy_setting() { return std::nullopt; }

}  // namespace quorvin
