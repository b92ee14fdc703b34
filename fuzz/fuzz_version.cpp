// Version texts: parsing and the order. Three texts are drawn from each input. Checks: only
// ValueError; compare_versions fails exactly when a text does not parse; the order is
// reflexive, antisymmetric and transitive and agrees with the sort keys; a key written back
// as a version text parses to the same key.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "quorvin/common/errors.hpp"
#include "quorvin/update/updater.hpp"

namespace quorvin::fuzz {
namespace {

// An empty result means ValueError, the one error a text may raise; anything else thrown ends the
// run.
std::optional<VersionKey> parse(const std::string& text) {
  try {
    return _parse_version(text);
  } catch (const ValueError&) {
    return std::nullopt;
  } catch (...) {
    violated("_parse_version threw an undocumented error");
  }
}

std::optional<int> compare(const std::string& a, const std::string& b) {
  try {
    const int order = compare_versions(a, b);
    check(order == -1 || order == 0 || order == 1, "compare_versions outside -1..1");
    return order;
  } catch (const ValueError&) {
    return std::nullopt;
  } catch (...) {
    violated("compare_versions threw an undocumented error");
  }
}

// Writes the key in the form the parser must read back: {1, 2, 3, 1, 4} becomes "1.2.3-beta.4",
// and rank 3, a release, becomes "1.2.3" with no suffix. The rank indexes kTypes, so the names
// there must stay in rank order.
std::string text_of_key(const VersionKey& key) {
  static const std::array<const char*, 3> kTypes{"canary", "beta", "rc"};
  std::string text =
      std::to_string(key[0]) + "." + std::to_string(key[1]) + "." + std::to_string(key[2]);
  if (key[3] < 3) text += std::string("-") + kTypes[key[3]] + "." + std::to_string(key[4]);
  return text;
}

}  // namespace
}  // namespace quorvin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvin::fuzz;
  FuzzedDataProvider input(data, size);
  // Braced initialisers are evaluated left to right, so the same input gives the same three texts
  // on each run.
  const std::array<std::string, 3> texts{input.ConsumeRandomLengthString(64),
                                         input.ConsumeRandomLengthString(64),
                                         input.ConsumeRemainingBytesAsString()};
  std::array<std::optional<quorvin::VersionKey>, 3> keys;
  for (int i = 0; i < 3; ++i) {
    keys[i] = parse(texts[i]);
    if (keys[i]) {
      check((*keys[i])[3] <= 3, "a pre-release rank outside 0..3");
      // text_of_key() leaves the number out for a release, so a value other than 0 here would be
      // lost in the round trip below.
      check((*keys[i])[3] < 3 || (*keys[i])[4] == 0, "a release with a pre-release number");
      const auto again = parse(text_of_key(*keys[i]));
      check(again && *again == *keys[i], "a version's key does not survive writing it out");
    }
  }
  std::array<std::array<std::optional<int>, 3>, 3> order;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      order[i][j] = compare(texts[i], texts[j]);
      // One unparseable side is enough to make the comparison fail, even when a text is compared
      // with itself.
      check(order[i][j].has_value() == (keys[i] && keys[j]),
            "compare_versions fails other than on an unparseable text");
      if (!order[i][j]) continue;
      const int by_key = *keys[i] < *keys[j] ? -1 : (*keys[j] < *keys[i] ? 1 : 0);
      check(*order[i][j] == by_key, "the order disagrees with the sort keys");
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (!keys[i]) continue;
    check(*order[i][i] == 0, "a version not equal to itself");
    for (int j = 0; j < 3; ++j) {
      if (!keys[j]) continue;
      check(*order[i][j] == -*order[j][i], "the order is not antisymmetric");
      for (int k = 0; k < 3; ++k) {
        if (!keys[k]) continue;
        // Testing <= 0 covers equal versions as well as smaller ones. The loops visit each ordered
        // triple, so the opposite direction needs no test of its own.
        if (*order[i][j] <= 0 && *order[j][k] <= 0) {
          check(*order[i][k] <= 0, "the order is not transitive");
        }
      }
    }
  }
  return 0;
}
