#pragma once
// Plain ASCII text operations, the same whatever the locale.
#include <string>
#include <string_view>

namespace quorvin {

// The text with its ASCII letters A to Z lower-cased; every other byte (UTF-8 sequences and
// NUL included) unchanged, whatever the locale.
std::string ascii_lower(std::string_view text);

// The text with its ASCII letters a to z upper-cased; every other byte unchanged, whatever the
// locale.
std::string ascii_upper(std::string_view text);

}  // namespace quorvin
