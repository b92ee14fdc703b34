#pragma once
// Times as the agent writes them: RFC 3339 in UTC, whole seconds.
#include <chrono>
#include <string>

namespace quorvin {

// "2026-12-22T00:00:00Z" for `time`. Pure; any thread; never throws for years 0 to 9999.
std::string utc_text(std::chrono::sys_seconds time);

}  // namespace quorvin
