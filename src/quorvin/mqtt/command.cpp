// Inbound command messages: UTF-8, nesting and JSON checks, and recognising a PING.
#include "quorvin/mqtt/command.hpp"

#include <fmt/format.h>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/text.hpp"

namespace quorvin::mqtt {

namespace {

// Throws the ValueError that names the byte at `at` and why it breaks UTF-8.
[[noreturn]] void utf8_failure(const unsigned char* s, std::size_t at, const char* why) {
  throw ValueError(fmt::format("invalid UTF-8: byte 0x{:02x} at position {}: {}", s[at], at, why));
}

// Throws ValueError naming the first byte that is not part of well-formed UTF-8.
void check_utf8(const std::string& bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto fail = [&](std::size_t at, const char* why) { utf8_failure(s, at, why); };
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
      utf8_failure(s, i, "invalid start byte");
    }
    if (i + length > n) fail(i, "unexpected end of data");
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char b = s[i + k];
      const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (b < lo || b > hi) fail(i, "invalid continuation byte");
    }
    i += length;
  }
}

// Throws ValueError when the JSON text opens more than MAX_COMMAND_DEPTH arrays and objects
// inside one another. Brackets inside strings do not count.
void check_nesting(const std::string& text) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_COMMAND_DEPTH) {
        throw ValueError(fmt::format("JSON nested deeper than {} levels", MAX_COMMAND_DEPTH));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

}  // namespace

Json parse_command(const std::string& bytes) {
  check_utf8(bytes);
  check_nesting(bytes);
  Json command = parse_json(bytes);
  if (!command.is_object()) {
    throw ValueError(fmt::format("expected a JSON object, got {}", command.type_name()));
  }
  return command;
}

bool is_ping(const Json& command) {
  if (!command.is_object()) return false;
  const auto type = command.find("type");
  if (type == command.end() || !type->is_string()) return false;
  return ascii_upper(type->get_ref<const std::string&>()) == "PING";
}

}  // namespace quorvin::mqtt
