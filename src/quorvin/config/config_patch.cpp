// Resolution of CONFIG_UPDATE patches against the settings they may change.
#include "quorvin/config/config_patch.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/common/text.hpp"

namespace quorvin {

namespace {

const char* kind_word(FieldKind kind) {
  switch (kind) {
    case FieldKind::Boolean:
      return "bool";
    case FieldKind::Integer:
      return "int";
    case FieldKind::Fractional:
      return "float";
    case FieldKind::Text:
      return "text";
    case FieldKind::Object:
      return "object";
  }
  return "";
}

// Every converter below ends here when a value does not fit. It does not return, which is why
// those functions can finish without a return statement. The number 1.5 given for llm_enabled
// produces "Cannot coerce 1.5 to bool for llm_enabled"; a non-empty reason follows after a colon.
[[noreturn]] void cannot_coerce(const Json& value, FieldKind kind, std::string_view attribute,
                                std::string_view reason = {}) {
  std::string message = "Cannot coerce " + literal_form(value) + " to " + kind_word(kind) +
                        " for " + std::string(attribute);
  if (!reason.empty()) message += ": " + std::string(reason);
  throw ValueError(message);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes a run of ASCII digits; returns how many there were.
size_t skip_digits(std::string_view text, size_t& at) {
  const size_t start = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  return at - start;
}

// An optionally signed run of ASCII decimal digits and nothing else (no spaces, separators,
// fraction or exponent).
bool is_decimal_integer(std::string_view text) {
  size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  // Both tests are needed: the first refuses an empty text or a lone sign, the second anything
  // after the digits. "+12" passes with `at` at 3, while "12a" stops at 2 of 3 and fails.
  return skip_digits(text, at) > 0 && at == text.size();
}

// An optionally signed decimal number: digits with an optional fraction (or a fraction alone),
// then an optional exponent. No spaces, separators, infinities or NaN.
bool is_decimal_number(std::string_view text) {
  size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  size_t digits = skip_digits(text, at);
  if (at < text.size() && text[at] == '.') {
    ++at;
    digits += skip_digits(text, at);
  }
  // Digits are counted across both sides of the point, so "5." and ".5" pass while "." and "-" do
  // not.
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    // An exponent mark commits the text to at least one exponent digit: "1e5" and "1e-5" pass,
    // "1e" and "1e+" are refused.
    if (skip_digits(text, at) == 0) return false;
  }
  return at == text.size();
}

// from_chars takes a leading minus but not a plus.
std::string_view without_plus(std::string_view text) {
  // The callers check the grammar first, so a text such as "+-5" has been refused before its plus
  // could be dropped here.
  return !text.empty() && text[0] == '+' ? text.substr(1) : text;
}

// 2^63: the first double above the signed 64-bit range.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Floating point numbers match none of the branches and are refused, even whole ones: 1 becomes
// true, but 1.0 is an error.
Json to_boolean(std::string_view attribute, const Json& value) {
  if (value.is_boolean()) return value;
  if (value.is_number_integer()) {
    // Signed and unsigned integers alike: zero is false, anything else true.
    return value.is_number_unsigned() ? value.get<std::uint64_t>() != 0
                                      : value.get<std::int64_t>() != 0;
  }
  if (value.is_string()) {
    const std::string lower = ascii_lower(value.get<std::string>());
    // Only the case is evened out. "YES" is true, while "on" or a text with a space around it
    // falls through to the error.
    if (lower == "1" || lower == "yes" || lower == "true") return true;
    if (lower == "0" || lower == "no" || lower == "false") return false;
  }
  cannot_coerce(value, FieldKind::Boolean, attribute);
}

Json to_integer(std::string_view attribute, const Json& value) {
  constexpr auto kind = FieldKind::Integer;
  // The unsigned test has to come first, because is_number_integer also holds for unsigned values.
  // Read directly as signed, 9223372036854775808 would turn negative instead of being refused.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      cannot_coerce(value, kind, attribute, "out of range");
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // The fraction is dropped towards zero, so 2.9 gives 2 and -2.9 gives -2.
    const double truncated = std::trunc(value.get<double>());
    // Casting a double outside the signed 64-bit range is undefined, so the range is tested first.
    // The condition is written as a negation so that NaN, which fails both comparisons, is refused
    // as well. -2^63 itself fits; 2^63 does not.
    if (!(truncated >= -kTwoTo63 && truncated < kTwoTo63)) {
      cannot_coerce(value, kind, attribute, "out of range");
    }
    return static_cast<std::int64_t>(truncated);
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Text is held to a stricter form than numbers: the number 1.0 converts to 1, but the text
    // "1.0" is refused because of its point.
    if (!is_decimal_integer(text)) cannot_coerce(value, kind, attribute);
    const std::string_view digits = without_plus(text);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The grammar check sets no limit on length, so a well-formed text can still be too large:
    // "9223372036854775808" is one above the maximum and ends here.
    if (error == std::errc::result_out_of_range) {
      cannot_coerce(value, kind, attribute, "out of range");
    }
    if (error != std::errc() || end != digits.data() + digits.size()) {
      cannot_coerce(value, kind, attribute);
    }
    return number;
  }
  // Booleans, null, arrays and objects have no integer value.
  cannot_coerce(value, kind, attribute);
}

Json to_fractional(std::string_view attribute, const Json& value) {
  constexpr auto kind = FieldKind::Fractional;
  if (value.is_number()) {
    // Integers are accepted too and become floating point, so 1 is stored as 1.0. Those beyond
    // 2^53 may be rounded to the nearest double.
    const double number = value.get<double>();
    if (!std::isfinite(number)) cannot_coerce(value, kind, attribute, "out of range");
    return number;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // from_chars alone would accept "inf" and "nan" and would stop quietly at trailing text; this
    // check refuses such texts before it runs.
    if (!is_decimal_number(text)) cannot_coerce(value, kind, attribute);
    const std::string_view digits = without_plus(text);
    double number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number,
                                              std::chars_format::general);
    // A text such as "1e999" is well formed but has no finite double. The second condition also
    // covers a conversion that reports success and yields an infinity.
    if (error == std::errc::result_out_of_range ||
        (error == std::errc() && !std::isfinite(number))) {
      cannot_coerce(value, kind, attribute, "out of range");
    }
    if (error != std::errc() || end != digits.data() + digits.size()) {
      cannot_coerce(value, kind, attribute);
    }
    return number;
  }
  cannot_coerce(value, kind, attribute);
}

// Numbers are turned into their decimal notation: 5 gives "5" and 1.0 gives "1.0". Unsigned values
// are tested before integers in general so that those above the signed maximum keep their digits.
Json to_text(std::string_view attribute, const Json& value) {
  if (value.is_string()) return value;
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return fractional_text(value.get<double>());
  // A boolean, null or array is not taken as a setting's text.
  cannot_coerce(value, FieldKind::Text, attribute);
}

}  // namespace

// The comparison is exact and case-sensitive. No row has an empty attribute, so an empty view can
// stand for "not allowed". The returned view points into the constant table and stays valid after
// the call.
std::string_view allowed_attribute(std::string_view path) {
  for (const auto& row : ALLOWED_PATHS) {
    if (row.path == path) return row.attribute;
  }
  return {};
}

bool is_protected_path(std::string_view path) {
  return std::find(PROTECTED_PATHS.begin(), PROTECTED_PATHS.end(), path) != PROTECTED_PATHS.end();
}

// Rearranges the digits of the scientific form instead of formatting twice. 1234.5 is first
// written as 1.2345e+03; the digits "12345" with exponent 3 put four of them before the point,
// giving "1234.5".
std::string fractional_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back to the same value, as d.ddde±XX.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  std::string sign;
  // The sign is set aside so that the digit counts below hold digits only. Negative zero keeps it
  // and comes out as "-0.0".
  if (scientific[0] == '-') {
    sign = "-";
    scientific.erase(0, 1);
  }
  const size_t e = scientific.find('e');
  const std::string mantissa = scientific.substr(0, e);
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  if (exponent < -4 || exponent >= 16) {
    const int magnitude = std::abs(exponent);
    // The exponent is padded to two digits, and larger ones keep all three, as in 1e+100.
    return sign + mantissa + (exponent < 0 ? "e-" : "e+") + (magnitude < 10 ? "0" : "") +
           std::to_string(magnitude);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string whole;
  std::string fraction;
  if (exponent >= 0) {
    const auto width = static_cast<size_t>(exponent) + 1;
    // Too few digits for the whole part means a whole number: 100 has the single digit "1" and a
    // width of 3, so two zeros are appended and the fraction is "0".
    if (digits.size() <= width) {
      whole = digits + std::string(width - digits.size(), '0');
      fraction = "0";
    } else {
      whole = digits.substr(0, width);
      fraction = digits.substr(width);
    }
  } else {
    whole = "0";
    // An exponent of -4 puts three zeros after the point: 1.5e-04 becomes "0.00015".
    fraction = std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  return sign + whole + "." + fraction;
}

std::string literal_form(const Json& value) {
  if (value.is_string()) return quoted_form(value.get_ref<const std::string&>());
  if (value.is_number_float()) return fractional_text(value.get<double>());
  // null, true, false, integers, arrays and objects as compact JSON.
  return to_wire_json(value);
}

// The prefix is placed before each key as it stands, so a caller passing one has to include its
// closing dot. With none, {"llm": {"max_tokens": 5}} yields the single pair "llm.max_tokens" and
// 5.
std::vector<std::pair<std::string, Json>> _flatten(const Json& patch, std::string_view prefix) {
  if (!patch.is_object()) throw ValueError("CONFIG_UPDATE patch must be a dict");
  std::vector<std::pair<std::string, Json>> pairs;
  // An explicit stack rather than recursion, so that a deeply nested patch cannot exhaust the
  // call stack. One shared path text; each level remembers where its own prefix ends.
  struct Level {
    const Json* object;
    Json::const_iterator next;
    size_t prefix_length;
  };
  std::string path(prefix);
  std::vector<Level> levels{{&patch, patch.cbegin(), path.size()}};
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.object->cend()) {
      levels.pop_back();
      continue;
    }
    // Both references point into the patch, not into the iterator, so they stay valid when it
    // advances and when the stack grows.
    const std::string& key = level.next.key();
    const Json& value = level.next.value();
    // The iterator has to advance before a nested level is pushed: push_back may move the stack's
    // storage, after which `level` must not be used.
    ++level.next;
    // Cuts off what the previous sibling left behind. After "llm.model" the path shrinks to "llm."
    // before the next key is added.
    path.resize(level.prefix_length);
    path += key;
    if (value.is_object()) {
      path += '.';
      levels.push_back({&value, value.cbegin(), path.size()});
    } else {
      pairs.emplace_back(path, value);
    }
  }
  return pairs;
}

Json _coerce(std::string_view attribute, const Json& value) {
  const auto row = std::find_if(_COERCIONS.begin(), _COERCIONS.end(),
                                [&](const Coercion& c) { return c.attribute == attribute; });
  if (row == _COERCIONS.end()) {
    throw ValueError("No conversion for " + quoted_form(attribute));
  }
  switch (row->kind) {
    case FieldKind::Boolean:
      return to_boolean(attribute, value);
    case FieldKind::Integer:
      return to_integer(attribute, value);
    case FieldKind::Fractional:
      return to_fractional(attribute, value);
    case FieldKind::Text:
      return to_text(attribute, value);
    // No row of _COERCIONS has this kind, and there is no conversion for it, so it would end in
    // the error below.
    case FieldKind::Object:
      break;
  }
  cannot_coerce(value, row->kind, attribute);
}

// The work runs in two passes over the flattened pairs, the first for protected paths and the
// second for conversion. {"llm.model": "a", "llm": {"model": "b"}} flattens to the same path twice
// and ends with one entry holding "b".
ConfigPatchResult resolve_patch(const Json& patch) {
  ConfigPatchResult result;
  if (patch.is_null()) return result;
  if (!patch.is_object()) throw ValueError("CONFIG_UPDATE patch must be a dict");

  const auto pairs = _flatten(patch);

  // Protected paths first: their presence refuses the whole patch, whatever else it holds.
  std::vector<std::string> touched;
  for (const auto& [path, value] : pairs) {
    if (is_protected_path(path)) touched.push_back(path);
  }
  if (!touched.empty()) {
    // Sorting makes the message independent of the order in which the patch named the paths.
    std::sort(touched.begin(), touched.end());
    throw ProtectedKeyError("Patch touches protected path(s): " + quoted_list(touched));
  }

  for (const auto& [path, value] : pairs) {
    const std::string_view attribute = allowed_attribute(path);
    if (attribute.empty()) {
      // An unknown path is recorded rather than treated as an error, and its value is not
      // converted, so it cannot make the patch fail.
      result.rejected_paths.push_back(path);
      continue;
    }
    // An exception here leaves the function and discards the local `result` with all earlier
    // conversions.
    Json converted = _coerce(attribute, value);
    // A repeated path keeps the place of its first occurrence and takes the later value.
    result.applied[std::string(attribute)] = converted;
    // The value was copied into `applied` just before, so this last use can move it.
    result.effective[path] = std::move(converted);
  }
  return result;
}

}  // namespace quorvin
