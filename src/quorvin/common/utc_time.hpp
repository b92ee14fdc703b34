#pragma once
// Times as the agent writes and reads them: RFC 3339 in UTC.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvin {

// "2026-12-22T00:00:00Z" for `time`. Pure; any thread; never throws for years 0 to 9999.
std::string utc_text(std::chrono::sys_seconds time);

// The moment in UTC as 2026-01-02T03:04:05.123456+00:00 (no fraction at an exact second;
// finer than a microsecond is cut). Safe on any thread.
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// The moment a time stamp of utc_timestamp's form names, as a command's `ts` carries it:
// YYYY-MM-DDTHH:MM:SS, an optional fraction of one to six digits, and the offset +00:00, Z or
// another ±HH:MM. Nothing for any other text, an impossible date or time, or a year outside
// 1900-2199. Pure; any thread; never throws.
std::optional<std::chrono::system_clock::time_point> parse_utc_timestamp(std::string_view text);

// An RFC 3339 time in UTC: YYYY-MM-DDTHH:MM:SS, optionally a fraction (dropped), and "Z".
// Throws ValueError for anything else: offsets, lower-case "t"/"z", a leap second, a date that
// does not exist.
std::chrono::sys_seconds parse_utc_time(std::string_view text);

}  // namespace quorvin
