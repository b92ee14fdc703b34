// Release versions: parsing a version text into its sort key, and comparing two.
#include "quorvin/update/versions.hpp"

#include <limits>
#include <optional>
#include <string>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/quoted.hpp"

namespace quorvin {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

[[noreturn]] void unparseable(std::string_view version) {
  throw ValueError("Unparseable version: " + quoted_form(version));
}

// Reads a run of ASCII digits at `pos`; nothing when there is none or it overflows.
std::optional<std::uint64_t> read_number(std::string_view text, size_t& pos) {
  const size_t start = pos;
  std::uint64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Testing before the multiplication keeps the sum from wrapping: after 1844674407370955161 a
    // digit 5 still fits and gives the 64-bit maximum, while a 6 gives nothing.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

}  // namespace

// Walks the text once with `pos`, and each part must begin exactly where the last one ended.
// "1.2.3" gives {1, 2, 3, 3, 0} and "1.2.3-rc.4" gives {1, 2, 3, 2, 4}; "1.2" is refused at the
// missing second dot.
VersionKey _parse_version(std::string_view version) {
  std::string_view text = version;
  // One trailing newline is tolerated; a second one, or a space, is refused. Errors still quote
  // the text as given.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t pos = 0;
  // Rank 3 is preset for a plain release, so it sorts above each pre-release of the same three
  // numbers.
  VersionKey key{0, 0, 0, 3, 0};
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') unparseable(version);
      ++pos;
    }
    const auto number = read_number(text, pos);
    if (!number) unparseable(version);
    key[part] = *number;
  }
  if (pos == text.size()) return key;
  if (text[pos] != '-') unparseable(version);
  const size_t type_start = ++pos;
  while (pos < text.size() && is_letter(text[pos])) ++pos;
  const std::string_view type = text.substr(type_start, pos - type_start);
  if (type.empty() || pos >= text.size() || text[pos] != '.') unparseable(version);
  ++pos;
  const auto number = read_number(text, pos);
  if (!number || pos != text.size()) unparseable(version);
  // Names match in lower case only: "1.0.0-RC.1" is well formed but ends as an unknown type.
  if (type == "canary") {
    key[3] = 0;
  } else if (type == "beta") {
    key[3] = 1;
  } else if (type == "rc") {
    key[3] = 2;
  } else {
    throw ValueError("Unknown pre-release type: " + quoted_form(type));
  }
  key[4] = *number;
  return key;
}

int compare_versions(std::string_view a, std::string_view b) {
  const VersionKey first = _parse_version(a);
  const VersionKey second = _parse_version(b);
  // Arrays compare element by element, so the pre-release number counts only when the four before
  // it are equal.
  if (first < second) return -1;
  if (second < first) return 1;
  return 0;
}

}  // namespace quorvin
