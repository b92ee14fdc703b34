// JSON as the agent writes it: compact and indented forms, pure ASCII.
#include "quorvin/common/json_util.hpp"

#include "quorvin/common/errors.hpp"

namespace quorvin {

namespace {

// Turns JSON values into the agent's text forms and back, and tests values for emptiness. This
// recursion supplies the separators of objects and arrays itself and leaves scalars and keys to
// the library's dump, so {"a":[1,2]} comes out as {"a": [1, 2]}; to_wire_json starts it with an
// empty string, and text_of reaches it through that.
void write_wire(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        // Dumping the key as a JSON string escapes its quotes and non-ASCII characters; the
        // replace handler substitutes invalid UTF-8, where the default handler would throw.
        out += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace);
        out += ": ";
        write_wire(member, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        write_wire(item, out);
      }
      out += ']';
      break;
    }
    default:
      out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string to_wire_json(const Json& value) {
  std::string out;
  write_wire(value, out);
  return out;
}

std::string to_indented_json(const Json& value) {
  return value.dump(2, ' ', true, Json::error_handler_t::replace);
}

Json parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {
    // A syntax error, or a number too large for a double (out_of_range): both are bad input.
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string message = error.what();
    // The prefix is cut only when the message starts with it and its closing "] " is found;
    // otherwise the text passes unchanged.
    const auto end = message.find("] ");
    if (message.rfind("[json.exception.", 0) == 0 && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    throw ValueError(message);
  }
}

bool is_empty_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    // Binary and discarded values count as non-empty.
    default:
      return false;
  }
}

bool is_empty_member(const Json& object, std::string_view key) {
  // A value that is not an object has no members, so every key counts as empty.
  if (!object.is_object()) return true;
  const auto it = object.find(key);
  return it == object.end() || is_empty_value(*it);
}

std::string text_of(const Json& value) {
  // A top-level text loses its quotes and escapes, while one inside an array keeps them: "a" gives
  // a, but ["a"] gives ["a"].
  if (value.is_string()) return value.get<std::string>();
  return to_wire_json(value);
}

}  // namespace quorvin
