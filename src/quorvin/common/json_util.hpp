#pragma once
// JSON as the agent writes it: compact on the wire, two-space indented in config.json,
// both pure ASCII with every other character as a \uXXXX escape.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvin {

using Json = nlohmann::ordered_json;

// Compact form: ", " between members and items, ": " after keys, no line breaks.
std::string to_wire_json(const Json& value);

// Indented form of config.json: two spaces per level, "key": value, no trailing line break.
std::string to_indented_json(const Json& value);

// Parses JSON text, keeping member order. Throws ValueError with a description on bad input.
Json parse_json(std::string_view text);

// A member that is absent, null, false, zero, "", [] or {} is empty.
bool is_empty_value(const Json& value);
bool is_empty_member(const Json& object, std::string_view key);

// The text form of a JSON value in a message: texts as they are, other values as wire JSON.
std::string text_of(const Json& value);

}  // namespace quorvin
