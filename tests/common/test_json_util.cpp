#include <gtest/gtest.h>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/json_util.hpp"

namespace quorvin {
namespace {

TEST(WireJson, CompactWithSpacesAndAsciiEscapes) {
  Json value = Json::object();
  value["v"] = 1;
  value["name"] = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  value["list"] = Json::array({1, 2.5, "x", nullptr, true});
  value["nested"] = Json::object();
  value["t"] = 0.2;
  value["whole"] = 1.0;
  value["path"] = "a/b\n";
  EXPECT_EQ(to_wire_json(value),
            R"({"v": 1, "name": "caf\u00e9 \ud83d\ude00", "list": [1, 2.5, "x", null, true], )"
            R"("nested": {}, "t": 0.2, "whole": 1.0, "path": "a/b\n"})");
}

TEST(IndentedJson, TwoSpacesAndEmptyObjectsOnOneLine) {
  Json value = Json::object();
  value["a"] = "\xc3\xa9";
  value["p"] = Json::object({{"version", "0.3.0"}});
  value["e"] = Json::object();
  value["n"] = nullptr;
  EXPECT_EQ(to_indented_json(value),
            "{\n  \"a\": \"\\u00e9\",\n  \"p\": {\n    \"version\": \"0.3.0\"\n  },\n"
            "  \"e\": {},\n  \"n\": null\n}");
}

TEST(ParseJson, KeepsMemberOrderAndReportsErrors) {
  const Json value = parse_json(R"({"z": 1, "a": 2, "m": 3})");
  std::string keys;
  for (const auto& [key, member] : value.items()) keys += key;
  EXPECT_EQ(keys, "zam");
  EXPECT_THROW(parse_json("{not json"), ValueError);
  // A number beyond a double's range is bad input too, not another kind of failure.
  try {
    parse_json(R"({"n": 1E400})");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "number overflow parsing '1E400'");
  }
}

TEST(EmptyValue, FollowsTheDefinition) {
  const Json object = parse_json(
      R"({"null": null, "f": false, "t": true, "z": 0, "zf": 0.0, "n": -1, "s": "", "s1": "x",
          "a": [], "a1": [0], "o": {}, "o1": {"k": null}})");
  for (const char* key : {"absent", "null", "f", "z", "zf", "s", "a", "o"}) {
    EXPECT_TRUE(is_empty_member(object, key)) << key;
  }
  for (const char* key : {"t", "n", "s1", "a1", "o1"}) {
    EXPECT_FALSE(is_empty_member(object, key)) << key;
  }
}

}  // namespace
}  // namespace quorvin
