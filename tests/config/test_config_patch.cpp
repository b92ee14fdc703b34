/*
 * Checks how a configuration patch received as JSON becomes a set of typed changes to the record.
 * The bulk is table-driven: kCases feeds whole patches to resolve_patch, and kCoercions feeds
 * single values to _coerce, with both expected values and exact error texts written in the tables.
 * The remaining tests cover the parts underneath: _flatten, which turns nested objects into dotted
 * paths, and the lookup tables that map those paths to record fields and kinds. Results are
 * compared as dumped JSON text, so member order and number kind count.
 */
#include <gtest/gtest.h>

#include <set>

#include "quorvin/common/errors.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/config/config_patch.hpp"

namespace quorvin {
namespace {

// One resolve_patch case: the patch as JSON text ("" for an absent patch) and either the
// expected result or the expected error.
struct PatchCase {
  // Used both in failure output and, with other characters replaced, as the test's name, so it
  // must be unique among the cases.
  const char* name;
  const char* patch;
  // Keyed by the record's field names, whereas effective is keyed by the paths the patch used.
  // Both hold converted values: "30" under heartbeat_interval_seconds is expected as 30 under
  // heartbeat_interval here.
  const char* applied = "{}";
  const char* effective = "{}";
  // In patch order with repeats kept, since the whole vector is compared.
  std::vector<std::string> rejected = {};
  const char* error = nullptr;  // expected message; set for a failing case
  // Tells which exception type must carry the message: true for ProtectedKeyError, false for a
  // plain ValueError.
  bool protected_error = false;
};

// The cases fix the order of work. Protected paths are checked over the whole patch first, so
// {"llm": {"enabled": "on"}, "site_id": 3, ...} reports site_id and not the bad boolean.
// Conversion then goes in patch order, and its first failure discards the result, rejected paths
// included. Unknown paths alone are no error. When a path occurs twice, the first occurrence sets
// the place and the last sets the value: "llm.model" as "a", then log_level, then a nested model
// "b" gives llm_model "b" ahead of log_level.
const PatchCase kCases[] = {
    // Nothing to do.
    {.name = "absent", .patch = ""},
    {.name = "null", .patch = "null"},
    {.name = "empty object", .patch = "{}"},
    {.name = "empty nested object", .patch = R"({"llm": {}})"},
    {.name = "deeper empty objects", .patch = R"({"llm": {"a": {}}, "thresholds": {}})"},

    // Not an object.
    {.name = "array", .patch = "[]", .error = "CONFIG_UPDATE patch must be a dict"},
    {.name = "text", .patch = R"("")", .error = "CONFIG_UPDATE patch must be a dict"},
    {.name = "zero", .patch = "0", .error = "CONFIG_UPDATE patch must be a dict"},
    {.name = "false", .patch = "false", .error = "CONFIG_UPDATE patch must be a dict"},

    // Protected paths: sorted, repeated, and nothing else of the patch looked at.
    {.name = "protected nested with unrecognised member",
     .patch = R"({"mqtt": {"broker": "x"}, "foo": 1})",
     .error = "Patch touches protected path(s): ['mqtt.broker']",
     .protected_error = true},
    {.name = "protected sorted",
     .patch = R"({"device_id": "d", "api_url": "u"})",
     .error = "Patch touches protected path(s): ['api_url', 'device_id']",
     .protected_error = true},
    {.name = "protected repeated through dotted and nested forms",
     .patch = R"({"mqtt.broker": "a", "mqtt": {"broker": "b"}})",
     .error = "Patch touches protected path(s): ['mqtt.broker', 'mqtt.broker']",
     .protected_error = true},
    {.name = "protected wins over a bad value",
     .patch = R"({"llm": {"enabled": "on"}, "site_id": 3, "install_key": "k"})",
     .error = "Patch touches protected path(s): ['install_key', 'site_id']",
     .protected_error = true},

    // Applied in order of first occurrence, effective under the patch's own paths.
    {.name = "three kinds",
     .patch = R"({"llm": {"enabled": true, "model": "m1"}, "heartbeat_interval_seconds": "30"})",
     .applied = R"({"llm_enabled": true, "llm_model": "m1", "heartbeat_interval": 30})",
     .effective = R"({"llm.enabled": true, "llm.model": "m1", "heartbeat_interval_seconds": 30})"},
    {.name = "dotted then nested keeps first place with the later value",
     .patch = R"({"llm.model": "a", "log_level": "DEBUG", "llm": {"model": "b"}})",
     .applied = R"({"llm_model": "b", "log_level": "DEBUG"})",
     .effective = R"({"llm.model": "b", "log_level": "DEBUG"})"},
    {.name = "offline buffer settings, nested and dotted",
     .patch = R"({"offline_buffer": {"telemetry": "yes", "max_bytes": 1},
                  "offline_buffer.max_kib": "512"})",
     .applied = R"({"offline_buffer_telemetry": true, "offline_buffer_max_kib": 512})",
     .effective = R"({"offline_buffer.telemetry": true, "offline_buffer.max_kib": 512})",
     .rejected = {"offline_buffer.max_bytes"}},
    {.name = "allowed and rejected side by side",
     .patch = R"({"thresholds": {"cpu_percent": 80, "gpu_percent": 50}})",
     .applied = R"({"threshold_cpu_percent": 80})",
     .effective = R"({"thresholds.cpu_percent": 80})",
     .rejected = {"thresholds.gpu_percent"}},
    {.name = "rejected only, repeated, case and empty keys",
     .patch = R"({"mqtt_endpoint": "h", "LLM": {"enabled": true}, "company": {"name": "a"},
                  "": 1, "llm": {"": 2}, "company.name": "b", "update_manifest_base_url": "x",
                  "mqtt_persistent_session": true})",
     .rejected = {"mqtt_endpoint", "LLM.enabled", "company.name", "", "llm.", "company.name",
                  "update_manifest_base_url", "mqtt_persistent_session"}},
    {.name = "arrays are leaves, not entered",
     .patch = R"({"llm": [{"model": "x"}]})",
     .rejected = {"llm"}},
    {.name = "conversion error after an unrecognised member",
     .patch = R"({"foo": 1, "auto_update_enabled": "maybe"})",
     .error = "Cannot coerce 'maybe' to bool for auto_update_enabled"},
    {.name = "first conversion error in patch order",
     .patch = R"({"llm_max": 1, "llm": {"max_tokens": "x", "enabled": "on"}})",
     .error = "Cannot coerce 'x' to int for llm_max_tokens"},
    {.name = "no range checks",
     .patch = R"({"telemetry_interval_seconds": 0, "discovery_interval_seconds": -60,
                  "thresholds": {"disk_percent": 250}, "update_channel": "anything goes"})",
     .applied = R"({"telemetry_interval": 0, "discovery_interval": -60,
                    "threshold_disk_percent": 250, "update_channel": "anything goes"})",
     .effective = R"({"telemetry_interval_seconds": 0, "discovery_interval_seconds": -60,
                      "thresholds.disk_percent": 250, "update_channel": "anything goes"})"},
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// PatchCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const PatchCase& c, std::ostream* out) { *out << c.name; }

class ResolvePatch : public ::testing::TestWithParam<PatchCase> {};

TEST_P(ResolvePatch, GivesTheExpectedOutcome) {
  const PatchCase& c = GetParam();
  // An empty text is not valid JSON, so it is never parsed: it becomes a default Json, which is
  // null, the same value the "null" case parses to.
  const Json patch = *c.patch ? parse_json(c.patch) : Json();
  if (c.error) {
    // The exception type is checked as well as the text: each handler compares the case's flag
    // with the type it caught, so a protected path reported as an ordinary ValueError fails.
    try {
      resolve_patch(patch);
      FAIL() << "no error";
    } catch (const ProtectedKeyError& error) {
      EXPECT_TRUE(c.protected_error);
      EXPECT_EQ(error.what(), std::string(c.error));
    } catch (const ValueError& error) {
      EXPECT_FALSE(c.protected_error);
      EXPECT_EQ(error.what(), std::string(c.error));
    }
    // For a failing case there is no result to compare, so the applied, effective and rejected
    // fields of the case go unused.
    return;
  }
  const ConfigPatchResult result = resolve_patch(patch);
  // dump() compares member order as well as values and kinds (30 and "30" differ).
  EXPECT_EQ(result.applied.dump(), parse_json(c.applied).dump());
  EXPECT_EQ(result.effective.dump(), parse_json(c.effective).dump());
  EXPECT_EQ(result.rejected_paths, c.rejected);
  // Emptiness depends on the applied changes alone. The case {"llm": [{"model": "x"}]} rejects
  // "llm" and applies nothing, so its result still counts as empty.
  EXPECT_EQ(result.is_empty(), std::string(c.applied) == "{}");
}

// GoogleTest accepts only letters, digits and underscores in a parameter name and needs each to be
// distinct. "arrays are leaves, not entered" becomes arrays_are_leaves__not_entered; two names
// differing only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Cases, ResolvePatch, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    // The cast matters where char is signed: isalnum is undefined for negative values other than
    // EOF.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

TEST(ResolvePatch, AbsentPatchIsTheDefaultArgument) {
  // Calling without an argument must behave like the null patch: nothing applied, nothing
  // rejected, no exception.
  const ConfigPatchResult result = resolve_patch();
  EXPECT_TRUE(result.is_empty());
  EXPECT_TRUE(result.rejected_paths.empty());
}

// One conversion: the attribute, the value as JSON text, and the converted value as JSON text
// or the error's message.
struct CoerceCase {
  // The record's field name, such as heartbeat_interval, not the path a patch would use for it.
  const char* attribute;
  const char* value;
  // Either this or error is set. The rows are positional, so a failing row has to give nullptr
  // here to reach the message.
  const char* expected = nullptr;
  const char* error = nullptr;
};

// Booleans take integers, nonzero being true, and the words true, false, yes, no, 1 and 0 in any
// case; fractions fail, even 1.0. Integers drop a number's fraction towards zero, so 59.9 gives 59
// and -0.5 gives 0, but text must be an optional sign and digits: the number 1e3 works, the text
// "1e3" does not. Malformed and too large are told apart: 9223372036854775807 passes, one more
// adds ": out of range". Surrounding spaces are refused. Messages switch to double quotes when the
// text holds an apostrophe.
const CoerceCase kCoercions[] = {
    // Boolean.
    {"llm_enabled", "true", "true"},
    {"llm_enabled", R"("YES")", "true"},
    {"llm_enabled", R"("True")", "true"},
    {"llm_enabled", R"("1")", "true"},
    {"llm_enabled", R"("No")", "false"},
    {"llm_enabled", R"("FALSE")", "false"},
    {"llm_enabled", R"("0")", "false"},
    {"llm_enabled", "2", "true"},
    {"llm_enabled", "-1", "true"},
    {"llm_enabled", "0", "false"},
    {"llm_enabled", "18446744073709551615", "true"},
    {"llm_enabled", R"("on")", nullptr, "Cannot coerce 'on' to bool for llm_enabled"},
    {"llm_enabled", R"(" yes")", nullptr, "Cannot coerce ' yes' to bool for llm_enabled"},
    {"llm_enabled", R"("")", nullptr, "Cannot coerce '' to bool for llm_enabled"},
    {"llm_enabled", R"("it's")", nullptr, R"(Cannot coerce "it's" to bool for llm_enabled)"},
    {"llm_enabled", R"("a\tb")", nullptr, R"(Cannot coerce 'a\tb' to bool for llm_enabled)"},
    {"llm_enabled", "1.0", nullptr, "Cannot coerce 1.0 to bool for llm_enabled"},
    {"llm_enabled", "0.5", nullptr, "Cannot coerce 0.5 to bool for llm_enabled"},
    {"llm_enabled", "1e20", nullptr, "Cannot coerce 1e+20 to bool for llm_enabled"},
    {"llm_enabled", "null", nullptr, "Cannot coerce null to bool for llm_enabled"},
    {"auto_update_enabled", R"([1, "a"])", nullptr,
     R"(Cannot coerce [1, "a"] to bool for auto_update_enabled)"},

    // Integer.
    {"heartbeat_interval", "30", "30"},
    {"heartbeat_interval", "-5", "-5"},
    {"heartbeat_interval", "59.9", "59"},
    {"heartbeat_interval", "-0.5", "0"},
    {"heartbeat_interval", "1e3", "1000"},
    {"heartbeat_interval", R"("30")", "30"},
    {"heartbeat_interval", R"("+7")", "7"},
    {"heartbeat_interval", R"("-007")", "-7"},
    {"heartbeat_interval", R"("9223372036854775807")", "9223372036854775807"},
    {"heartbeat_interval", "9223372036854775807", "9223372036854775807"},
    {"heartbeat_interval", "-9223372036854775808", "-9223372036854775808"},
    {"heartbeat_interval", R"("3.5")", nullptr,
     "Cannot coerce '3.5' to int for heartbeat_interval"},
    {"heartbeat_interval", R"("abc")", nullptr,
     "Cannot coerce 'abc' to int for heartbeat_interval"},
    {"heartbeat_interval", R"("")", nullptr, "Cannot coerce '' to int for heartbeat_interval"},
    {"heartbeat_interval", R"("-")", nullptr, "Cannot coerce '-' to int for heartbeat_interval"},
    {"heartbeat_interval", R"(" 30")", nullptr,
     "Cannot coerce ' 30' to int for heartbeat_interval"},
    {"heartbeat_interval", R"("1_000")", nullptr,
     "Cannot coerce '1_000' to int for heartbeat_interval"},
    {"heartbeat_interval", R"("1e3")", nullptr,
     "Cannot coerce '1e3' to int for heartbeat_interval"},
    {"heartbeat_interval", R"("9223372036854775808")", nullptr,
     "Cannot coerce '9223372036854775808' to int for heartbeat_interval: out of range"},
    {"heartbeat_interval", "9223372036854775808", nullptr,
     "Cannot coerce 9223372036854775808 to int for heartbeat_interval: out of range"},
    {"heartbeat_interval", "1e19", nullptr,
     "Cannot coerce 1e+19 to int for heartbeat_interval: out of range"},
    {"heartbeat_interval", "-1e300", nullptr,
     "Cannot coerce -1e+300 to int for heartbeat_interval: out of range"},
    {"heartbeat_interval", "true", nullptr, "Cannot coerce true to int for heartbeat_interval"},
    {"llm_max_tokens", "null", nullptr, "Cannot coerce null to int for llm_max_tokens"},
    {"llm_max_tokens", "[512]", nullptr, "Cannot coerce [512] to int for llm_max_tokens"},

    // Fractional.
    {"llm_temperature", "1", "1.0"},
    {"llm_temperature", "0.7", "0.7"},
    {"llm_temperature", R"("0.5")", "0.5"},
    {"llm_temperature", R"("-2")", "-2.0"},
    {"llm_temperature", R"("+.5")", "0.5"},
    {"llm_temperature", R"("1.")", "1.0"},
    {"llm_temperature", R"("2.5E-1")", "0.25"},
    {"llm_temperature", R"("abc")", nullptr, "Cannot coerce 'abc' to float for llm_temperature"},
    {"llm_temperature", R"("")", nullptr, "Cannot coerce '' to float for llm_temperature"},
    {"llm_temperature", R"(".")", nullptr, "Cannot coerce '.' to float for llm_temperature"},
    {"llm_temperature", R"("nan")", nullptr, "Cannot coerce 'nan' to float for llm_temperature"},
    {"llm_temperature", R"("inf")", nullptr, "Cannot coerce 'inf' to float for llm_temperature"},
    {"llm_temperature", R"("0.5 ")", nullptr, "Cannot coerce '0.5 ' to float for llm_temperature"},
    {"llm_temperature", R"("0x1p3")", nullptr,
     "Cannot coerce '0x1p3' to float for llm_temperature"},
    {"llm_temperature", R"("1e400")", nullptr,
     "Cannot coerce '1e400' to float for llm_temperature: out of range"},
    {"llm_temperature", "false", nullptr, "Cannot coerce false to float for llm_temperature"},
    {"llm_temperature", "null", nullptr, "Cannot coerce null to float for llm_temperature"},

    // Text.
    {"llm_model", R"("m")", R"("m")"},
    {"update_channel", "30", R"("30")"},
    {"update_channel", "-30", R"("-30")"},
    {"log_level", "0.5", R"("0.5")"},
    {"log_level", "2.0", R"("2.0")"},
    {"log_level", "1e16", R"("1e+16")"},
    {"log_level", "1.5e-5", R"("1.5e-05")"},
    {"log_level", "123456789012345.6", R"("123456789012345.6")"},
    {"log_level", "0.0001", R"("0.0001")"},
    {"log_level", "true", nullptr, "Cannot coerce true to text for log_level"},
    {"llm_endpoint", "null", nullptr, "Cannot coerce null to text for llm_endpoint"},
    {"llm_system_prompt", R"(["a"])", nullptr,
     R"(Cannot coerce ["a"] to text for llm_system_prompt)"},
};

// These cases carry no name, so a failure is recognised by the field and the JSON text printed
// here.
void PrintTo(const CoerceCase& c, std::ostream* out) { *out << c.attribute << " " << c.value; }

class Coerce : public ::testing::TestWithParam<CoerceCase> {};

TEST_P(Coerce, ConvertsOrFailsWithAClearMessage) {
  const CoerceCase& c = GetParam();
  const Json value = parse_json(c.value);
  if (c.error) {
    try {
      // Reached only when no exception comes; the converted value is kept so that the failure can
      // show it.
      const Json converted = _coerce(c.attribute, value);
      FAIL() << "converted to " << converted.dump();
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), std::string(c.error));
    }
    return;
  }
  const Json converted = _coerce(c.attribute, value);
  // Both sides go through dump because comparing JSON numbers directly would treat 1 and 1.0 as
  // equal. Temperature 1 must come out as 1.0, and channel 30 as "30" with quotes.
  EXPECT_EQ(converted.dump(), parse_json(c.expected).dump());
  // Every converted value is accepted by the record as it is, of the field's own kind.
  QuorvinConfig config;
  const ConfigField* field = find_config_field(c.attribute);
  // An ASSERT, since the next statement dereferences the pointer.
  ASSERT_NE(field, nullptr);
  // Writing the value into a fresh record and reading it back must change nothing, so the
  // converter and the record agree on each kind.
  set_field(config, *field, converted);
  EXPECT_EQ(get_field(config, *field).dump(), converted.dump());
}

// Without a name function the tests are numbered by position, so a row inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, Coerce, ::testing::ValuesIn(kCoercions));

TEST(Coerce, AValueOfTheRightKindIsUnchangedAndIntegersStaySigned) {
  EXPECT_TRUE(_coerce("heartbeat_interval", Json(30u)).is_number_integer());
  // is_number_integer is true for unsigned numbers too, so this second check is what shows that
  // the unsigned 30 was turned into a signed one.
  EXPECT_FALSE(_coerce("heartbeat_interval", Json(30u)).is_number_unsigned());
  EXPECT_TRUE(_coerce("llm_temperature", Json(1)).is_number_float());
  // device_id is a field of the record, yet it has no conversion, so the converter refuses it even
  // with a value of the right kind.
  EXPECT_THROW(_coerce("device_id", Json("x")), ValueError);
}

// Guards the hand-kept tables against drifting apart. A new patchable field needs a row in
// ALLOWED_PATHS and one in _COERCIONS, whose kind must match the field's own.
TEST(Tables, AgreeWithTheRecordAndWithEachOther) {
  std::set<std::string_view> attributes;
  for (const auto& row : ALLOWED_PATHS) {
    // insert reports false for a repeat, so two paths leading to the same field fail here.
    EXPECT_TRUE(attributes.insert(row.attribute).second) << row.attribute;
    EXPECT_FALSE(is_protected_path(row.path)) << row.path;
    EXPECT_EQ(allowed_attribute(row.path), row.attribute);
  }
  // A row added to just one of the two tables shows up as a difference in size before the rows are
  // compared.
  ASSERT_EQ(attributes.size(), _COERCIONS.size());
  for (const auto& coercion : _COERCIONS) {
    EXPECT_TRUE(attributes.count(coercion.attribute)) << coercion.attribute;
    const ConfigField* field = find_config_field(coercion.attribute);
    ASSERT_NE(field, nullptr) << coercion.attribute;
    EXPECT_EQ(field->kind(), coercion.kind) << coercion.attribute;
  }
  // A new protected path has to go in at its sorted place, not at the end.
  EXPECT_TRUE(std::is_sorted(PROTECTED_PATHS.begin(), PROTECTED_PATHS.end()));
  // Neither allowed nor protected: such a path ends up among the rejected ones and raises no
  // error, as "rejected only" in kCases shows.
  EXPECT_TRUE(allowed_attribute("mqtt_endpoint").empty());
  EXPECT_FALSE(is_protected_path("mqtt_endpoint"));
}

TEST(Flatten, WalksDepthFirstInDocumentOrderWithVerbatimKeys) {
  const Json patch =
      parse_json(R"({"b": {"y": 1, "x": {"k.l": [1]}}, "a.b": null, "e": {}, "c": "t"})");
  // Four pairs from five leaves and branches: b.y, b.x.k.l, a.b and c. The empty object under "e"
  // yields nothing, while null is a leaf and is kept, as is the array.
  const auto pairs = _flatten(patch);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].first, "b.y");
  // A dot inside a key is not escaped, so "k.l" within "x" reads like two levels. This is why a
  // dotted key and its nested form reach the same setting.
  EXPECT_EQ(pairs[1].first, "b.x.k.l");
  EXPECT_EQ(pairs[1].second, Json::array({1}));
  EXPECT_EQ(pairs[2].first, "a.b");
  EXPECT_TRUE(pairs[2].second.is_null());
  EXPECT_EQ(pairs[3].first, "c");
  // The prefix is put in front as given, so the caller supplies the separating dot.
  EXPECT_EQ(_flatten(parse_json(R"({"m": 1})"), "p.").front().first, "p.m");
}

TEST(Flatten, DeepNestingNeedsNoDeepCallStack) {
  // A patch nested far deeper than a recursive walk could bear on a thread's stack.
  constexpr int kDepth = 200000;
  std::string text;
  // Each level adds five characters, {"a":, and later one closing brace. Parsing this text and
  // destroying the parsed value have to cope with the depth as well.
  for (int i = 0; i < kDepth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(kDepth, '}');
  const Json patch = parse_json(text);
  const auto pairs = _flatten(patch);
  ASSERT_EQ(pairs.size(), 1u);
  // 200000 keys of one letter joined by 199999 dots: 399999 characters.
  EXPECT_EQ(pairs[0].first.size(), 2u * kDepth - 1);
  const ConfigPatchResult result = resolve_patch(patch);
  EXPECT_EQ(result.rejected_paths.size(), 1u);
}

}  // namespace
}  // namespace quorvin
