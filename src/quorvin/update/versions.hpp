#pragma once
// Release versions: their sort key and their order.
#include <array>
#include <cstdint>
#include <string_view>

namespace quorvin {

// major, minor, patch, pre-release rank (canary 0, beta 1, rc 2, release 3), pre-release number.
using VersionKey = std::array<std::uint64_t, 5>;

// The sort key of a version text. Throws ValueError ("Unparseable version: ...", "Unknown
// pre-release type: ..."). A number too large for 64 bits makes the text unparseable.
VersionKey _parse_version(std::string_view version);

// -1, 0 or 1 as `a` orders before, equal to or after `b`. Parses `a` first.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace quorvin
