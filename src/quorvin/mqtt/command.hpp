#pragma once
// Inbound command messages: the checks every message passes before it counts as a command.
// Internal to the mqtt module.
#include <cstddef>
#include <string>

#include "quorvin/common/json_util.hpp"

namespace quorvin::mqtt {

// Commands nested deeper than this are refused before they are parsed: copying, printing and
// walking a parsed document recurse once per level, and a document nested a hundred thousand
// levels deep would overflow the command thread's stack. Real commands nest a few levels.
inline constexpr std::size_t MAX_COMMAND_DEPTH = 256;

// The command in a message's bytes: well-formed UTF-8, nested no deeper than MAX_COMMAND_DEPTH,
// JSON text of an object (members in document order). Throws ValueError saying what is wrong:
// the first byte that breaks UTF-8 and where, the depth bound, the parser's description, or
// "expected a JSON object, got <type>". Safe on any thread.
Json parse_command(const std::string& bytes);

// True when the command's "type" is a text that reads PING in any letter case.
bool is_ping(const Json& command);

}  // namespace quorvin::mqtt
