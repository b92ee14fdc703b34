/*
 * Checks the host facts and the live metrics at three levels. Parsers get literal text with known
 * answers, network probes run through run_isolated against the hosts and addresses of a
 * TestNetwork, and the sysctl probes run against a script after the platform is overridden.
 * Isolated runs hand their results back as Json, and a skipped run has to be noticed before its
 * value is read. The fixture changes PATH and the platform override for the whole process, so its
 * teardown has to put both back.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "quorvin/host/system_info.hpp"
#include "quorvin/os/platform.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using test_support::run_isolated;
using test_support::spit;
using test_support::TempDir;
using test_support::TestNetwork;

// The struct starts zeroed, so a failed uname yields an empty string instead of stray memory. The
// fallback test counts on that when it picks "Unknown".
std::string machine() {
  struct utsname names {};
  ::uname(&names);
  return names.machine;
}

// The kB figure is divided by 1024 and the remainder dropped: 16314260 / 1024 is about 15931.9, so
// 15931, and 1023 kB gives 0. A missing line, a word in place of the number and an empty text give
// 0 as well, not an error.
TEST(Meminfo, TotalInMebibytesRoundedDown) {
  const std::pair<const char*, std::int64_t> table[] = {
      {"MemTotal:       16314260 kB\nMemFree:         1234 kB\n", 15931},
      {"MemFree:  99999999 kB\nMemTotal:  2048 kB\n", 2},  // not necessarily the first line
      {"MemTotal:       1023 kB\n", 0},
      {"MemTotal:       1024 kB\n", 1},
      {"MemFree:        1234 kB\nSwapTotal: 4096000 kB\n", 0},
      {"MemTotal:       lots kB\n", 0},
      {"MemTotal:\n", 0},
      {"", 0},
  };
  for (const auto& [text, mb] : table) EXPECT_EQ(ram_mb_from_meminfo(text), mb) << text;
}

// The first "model name" line wins, and its value ends at the next colon, so "Vendor X: Series 9"
// becomes "Vendor X". The key has to match in full: a plain "model" line does not count. An absent
// line gives nullopt and a blank value gives "", a difference the fallback depends on.
TEST(Cpuinfo, ModelNameUpToASecondColon) {
  const std::pair<const char*, std::optional<std::string>> table[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ "
       "2.20GHz\nmodel name\t: Other\n",
       "Intel(R) Xeon(R) CPU @ 2.20GHz"},
      {"model name\t: Vendor X: Series 9\n", "Vendor X"},
      {"model name\t:   \n", ""},  // found, and empty: no fallback
      {"processor\t: 0\nmodel\t\t: 85\nHardware\t: BCM2835\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, model] : table) EXPECT_EQ(cpu_model_from_cpuinfo(text), model) << text;

  // The fallback looks at absence, not emptiness: nullopt gives the machine name, or "Unknown" if
  // that is empty too, while a model that was found empty stays empty.
  EXPECT_EQ(cpu_model_or_fallback(std::nullopt, "x86_64"), "x86_64");
  EXPECT_EQ(cpu_model_or_fallback(std::nullopt, ""), "Unknown");
  EXPECT_EQ(cpu_model_or_fallback(std::string(""), "x86_64"), "");
}

TEST(MacAddress, SixLowerCasePairsWithLeadingZeros) {
  // The number is read as 48 bits, highest byte first, and padded to six pairs: 0xAB fills just
  // the last pair.
  const std::pair<std::uint64_t, const char*> table[] = {
      {0x00163E0A0B0CULL, "00:16:3e:0a:0b:0c"},
      {0xABULL, "00:00:00:00:00:ab"},
      {0xFFFFFFFFFFFFULL, "ff:ff:ff:ff:ff:ff"},
      {0, "00:00:00:00:00:00"},
  };
  for (const auto& [node, text] : table) EXPECT_EQ(format_mac_address(node), text);

  // Globally unique before locally administered, in interface order; nothing gives 0.
  EXPECT_EQ(choose_hardware_address({0x02AABBCCDDEEULL, 0x00163E0A0B0CULL, 0x001122334455ULL}),
            0x00163E0A0B0CULL);
  // Zero is passed over. The top bytes 0x02 and 0x06 both have the 0x02 bit set, which marks a
  // locally administered address, so with no globally unique one left the earlier of the two wins.
  EXPECT_EQ(choose_hardware_address({0, 0x02AABBCCDDEEULL, 0x06AABBCCDDEEULL}), 0x02AABBCCDDEEULL);
  EXPECT_EQ(choose_hardware_address({}), 0u);

  // The address depends on the machine, so its form is checked and not its value; all zeros would
  // match too.
  const std::string mac = get_mac_address();
  EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << mac;
}

TEST(IpAddresses, FromResolverAnswers) {
  using List = std::vector<std::string>;
  const std::optional<std::string> outbound = "10.20.30.40";
  // Repeats are dropped and the order of first appearance is kept. The outbound address is at hand
  // but stays out, because the resolver gave usable answers.
  EXPECT_EQ(ip_addresses_from({"10.0.0.5", "10.0.0.5", "10.0.0.6", "10.0.0.5"}, outbound),
            (List{"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(ip_addresses_from({"127.0.0.1", "127.0.0.1"}, outbound), (List{"10.20.30.40"}));
  EXPECT_EQ(ip_addresses_from({"127.0.1.1"}, outbound), (List{"127.0.1.1"}));
  EXPECT_EQ(ip_addresses_from({}, std::nullopt), List{});
}

// The real probes against the namespace's own resolver, host name and routes.
TEST(IpAddresses, ResolvedInATestNamespace) {
  struct Case {
    const char* hosts;
    bool routed;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Each address comes once per socket type from the resolver; listed once, in order.
      {"10.77.0.10 quorvin-test\n10.77.0.9 quorvin-test\n", true, {"10.77.0.10", "10.77.0.9"}},
      {"127.0.0.1 localhost quorvin-test\n", true, {"10.77.0.1"}},  // the outbound address
      {"127.0.1.1 quorvin-test\n", true, {"127.0.1.1"}},
      {"127.0.0.1 localhost\n", false, {}},  // no name, no route
  };
  for (const auto& c : cases) {
    // A fresh network for each case, so cleared addresses do not carry over to the next one.
    TestNetwork network;
    network.hosts = c.hosts;
    // Without addresses there is no outbound address to fall back on.
    if (!c.routed) network.addresses.clear();
    auto result = run_isolated(network, [] { return Json(get_ip_addresses()); });
    // GTEST_SKIP returns from the test, so the value of a run that did not take place is not
    // compared.
    if (result.skipped) GTEST_SKIP() << *result.skipped;
    EXPECT_EQ(result.value, Json(c.expected)) << c.hosts;
  }
}

TEST(OutboundAddress, IsThePrimaryAddressOfTheDefaultRoute) {
  TestNetwork routed;
  auto result = run_isolated(routed, [] {
    const auto address = get_outbound_address();
    // A missing address travels as JSON null, which would fail the comparison below instead of
    // throwing on an empty optional.
    return address ? Json(*address) : Json(nullptr);
  });
  if (result.skipped) GTEST_SKIP() << *result.skipped;
  EXPECT_EQ(result.value, "10.77.0.1");

  TestNetwork unrouted;
  unrouted.addresses.clear();
  result = run_isolated(unrouted, [] { return Json(get_outbound_address().has_value()); });
  EXPECT_EQ(result.value, false);
}

TEST(SystemInfo, EightKeysInOrderWithPlausibleValues) {
  TestNetwork network;
  network.hosts = "10.77.0.9 quorvin-test\n";
  auto result = run_isolated(network, [] { return collect_system_info(); });
  if (result.skipped) GTEST_SKIP() << *result.skipped;
  const Json& info = result.value;
  std::vector<std::string> keys;
  // The keys are gathered in the order the object yields them. An object that sorted its keys
  // would put cpu_model first and fail here.
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "platform", "os_version", "cpu_model",
                                            "ram_mb", "disk_gb", "ip_addresses", "mac_address"}));
  EXPECT_EQ(info["hostname"], "quorvin-test");
  EXPECT_EQ(info["platform"], "linux");
  struct utsname names {};
  ::uname(&names);
  // These names may be read outside the isolated run: they describe the running kernel, which
  // namespaces share, while the host name can differ between them.
  EXPECT_EQ(info["os_version"],
            std::string(names.sysname) + " " + names.release + " (" + names.version + ")");
  EXPECT_TRUE(info["cpu_model"].is_string());
  EXPECT_GT(info["ram_mb"].get<std::int64_t>(), 0);
  EXPECT_TRUE(info["disk_gb"].is_number_integer());
  // The address comes from the hosts entry for quorvin-test, not from the default route, which
  // would give 10.77.0.1.
  EXPECT_EQ(info["ip_addresses"], Json::array({"10.77.0.9"}));
  // Six pairs of digits and five colons make 17 characters.
  EXPECT_EQ(info["mac_address"].get<std::string>().size(), 17u);
}

// A macOS host's probes run sysctl; a fake one first on PATH stands in for it.
class FakeSysctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the pointer from getenv may no longer hold after the
    // setenv below. The old entries stay behind the temporary directory, so scripts still find
    // tools such as sleep.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path().string() + ":" + saved_path_).c_str(), 1);
    // Makes the probes take the sysctl branch whatever system the tests run on.
    set_platform_for_testing("darwin");
  }
  // Runs after a failed assertion too, so later tests do not inherit the override or the changed
  // PATH.
  void TearDown() override {
    set_platform_for_testing(std::nullopt);
    ::setenv("PATH", saved_path_.c_str(), 1);
  }
  void script(const std::string& body) {
    spit(dir_ / "sysctl", "#!/bin/sh\n" + body);
    std::filesystem::permissions(dir_ / "sysctl", std::filesystem::perms::owner_all);
  }
  TempDir dir_;
  std::string saved_path_;
};

TEST_F(FakeSysctl, AnswersAreTrimmedAndRead) {
  // The script insists on -n and knows two names. The padding must be trimmed, the text on stderr
  // must stay out of the answer, and 17179869184 bytes / 1048576 gives 16384.
  script(
      "[ \"$1\" = -n ] || exit 9\n"
      "case \"$2\" in\n"
      "  machdep.cpu.brand_string) printf '  Fancy CPU 9000  \\n'; echo noise >&2 ;;\n"
      "  hw.memsize) echo 17179869184 ;;\n"
      "  *) exit 1 ;;\n"
      "esac\n");
  EXPECT_EQ(get_cpu_model(), "Fancy CPU 9000");
  EXPECT_EQ(get_ram_mb(), 16384);
}

TEST_F(FakeSysctl, FailingSysctlGivesTheFallbacks) {
  const std::string fallback = machine().empty() ? "Unknown" : machine();
  script("echo 'unknown oid' >&2\nexit 1\n");
  EXPECT_EQ(get_cpu_model(), fallback);
  EXPECT_EQ(get_ram_mb(), 0);
  // This one exits with success, so the 0 has to come from the text not being a number.
  script("echo 'sixteen gigs'\n");
  EXPECT_EQ(get_ram_mb(), 0);
  // Removing the script is not enough: a real sysctl further along PATH could answer, so PATH is
  // narrowed to the empty directory.
  std::filesystem::remove(dir_ / "sysctl");
  ::setenv("PATH", dir_.path().c_str(), 1);  // no sysctl at all
  EXPECT_EQ(get_cpu_model(), fallback);
  EXPECT_EQ(get_ram_mb(), 0);
}

TEST_F(FakeSysctl, HangingSysctlIsKilledAfterFiveSeconds) {
  // exec puts sleep in the shell's place, so killing the started process ends the sleeper itself
  // and leaves no child behind.
  script("exec sleep 60\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get_ram_mb(), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 100 ms of slack under the five seconds. The upper one allows for a slow
  // machine but lies well below 60 s, so waiting for the sleep to finish would fail.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(Metrics, FiveKeysInOrderOverAboutOneSecond) {
  const auto start = std::chrono::steady_clock::now();
  const Json metrics = collect_metrics();
  const auto took = std::chrono::steady_clock::now() - start;
  // The call itself spans about a second, so callers are blocked that long. The upper bound is
  // loose for busy machines.
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::seconds(10));

  std::vector<std::string> keys;
  for (const auto& [key, value] : metrics.items()) keys.push_back(key);
  // An ASSERT, because the lookups below use operator[] on a const object, which must not be given
  // a missing key.
  ASSERT_EQ(keys, (std::vector<std::string>{"cpu_percent", "memory_percent", "memory_used_mb",
                                            "disk_percent", "disk_used_gb"}));
  for (const char* key : {"cpu_percent", "memory_percent", "disk_percent"}) {
    ASSERT_TRUE(metrics[key].is_number_float()) << key;
    const double value = metrics[key].get<double>();
    EXPECT_GE(value, 0.0) << key;
    EXPECT_LE(value, 100.0) << key;
    // A value with one decimal survives the rounding unchanged; 12.34 would become 12.3 and fail.
    EXPECT_DOUBLE_EQ(value, std::round(value * 10) / 10) << key << " has more than one decimal";
  }
  EXPECT_TRUE(metrics["memory_used_mb"].is_number_integer());
  EXPECT_TRUE(metrics["disk_used_gb"].is_number_integer());
  EXPECT_GT(metrics["memory_used_mb"].get<std::int64_t>(), 0);
  // Used memory and total memory come from separate calls but share a unit, so the one can be
  // bounded by the other.
  EXPECT_LE(metrics["memory_used_mb"].get<std::int64_t>(), get_ram_mb());
  EXPECT_LE(metrics["disk_used_gb"].get<std::int64_t>(), get_disk_gb());
}

}  // namespace
}  // namespace quorvin
