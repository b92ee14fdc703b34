// A CONFIG_UPDATE patch (any JSON) through resolve_patch. Checks: only the documented errors;
// a patch that names a protected path anywhere is refused whole; a resolution applies only
// allowed attributes, each value of its attribute's kind and accepted by set_field; its
// effective paths are allowed paths that agree with what is applied; rejected paths are
// exactly the paths that are not allowed.
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "quorvin/common/errors.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/config/config_patch.hpp"

namespace quorvin::fuzz {
namespace {

bool has_kind(const Json& value, FieldKind kind) {
  switch (kind) {
    case FieldKind::Boolean:
      return value.is_boolean();
    case FieldKind::Integer:
      return value.is_number_integer() &&
             (!value.is_number_unsigned() || value.get<std::uint64_t>() <= INT64_MAX);
    case FieldKind::Fractional:
      return value.is_number_float();
    case FieldKind::Text:
      return value.is_string();
    case FieldKind::Object:
      return false;  // no patchable setting is an object
  }
  return false;
}

FieldKind kind_of(std::string_view attribute) {
  for (const auto& coercion : _COERCIONS) {
    if (coercion.attribute == attribute) return coercion.kind;
  }
  violated("an applied attribute without a kind");
}

void check_patch(const Json& patch) {
  // What the patch names, independently of the resolution (only objects have paths).
  std::vector<std::pair<std::string, Json>> pairs;
  if (patch.is_object()) pairs = _flatten(patch);
  bool names_protected = false;
  for (const auto& [path, value] : pairs)
    names_protected = names_protected || is_protected_path(path);

  ConfigPatchResult result;
  try {
    result = resolve_patch(patch);
  } catch (const ProtectedKeyError&) {
    check(names_protected, "ProtectedKeyError for a patch without a protected path");
    return;
  } catch (const ValueError&) {
    check(!names_protected, "a protected path not refused before the values were converted");
    check(!patch.is_null(), "a missing patch refused");
    return;
  } catch (...) {
    violated("resolve_patch threw an undocumented error");
  }
  check(!names_protected, "a patch naming a protected path was resolved");
  check(patch.is_null() || patch.is_object(), "a patch that is not an object was resolved");

  QuorvinConfig record;
  for (const auto& [attribute, value] : result.applied.items()) {
    check(!is_protected_path(attribute), "a protected attribute applied");
    bool listed = false;
    for (const auto& allowed : ALLOWED_PATHS) listed = listed || allowed.attribute == attribute;
    check(listed, "an unlisted attribute applied");
    check(has_kind(value, kind_of(attribute)), "an applied value not of its attribute's kind");
    const ConfigField* field = find_config_field(attribute);
    check(field != nullptr, "an applied attribute that is not a setting");
    try {
      set_field(record, *field, value);
    } catch (...) {
      violated("set_field refused an applied value");
    }
    check(get_field(record, *field) == value, "an applied value that does not read back");
  }
  for (const auto& [path, value] : result.effective.items()) {
    const std::string_view attribute = allowed_attribute(path);
    check(!attribute.empty(), "an effective path that is not allowed");
    check(result.applied.contains(std::string(attribute)), "an effective path not applied");
  }
  // The last occurrence of each attribute wins.
  Json last = Json::object();
  std::vector<std::string> rejected;
  for (const auto& [path, value] : pairs) {
    const std::string_view attribute = allowed_attribute(path);
    if (attribute.empty()) {
      rejected.push_back(path);
    } else {
      last[std::string(attribute)] = result.effective.at(path);
    }
  }
  check(last.size() == result.applied.size(), "applied attributes and patch paths disagree");
  for (const auto& [attribute, value] : last.items()) {
    check(result.applied.at(attribute) == value, "an attribute does not take its last value");
  }
  check(rejected == result.rejected_paths, "rejected paths are not the unlisted paths");
}

}  // namespace
}  // namespace quorvin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvin::fuzz;
  quorvin::Json patch;
  if (!parse_input(as_text(data, size), patch)) return 0;
  check_patch(patch);
  return 0;
}
