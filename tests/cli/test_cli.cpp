// The real quorvin binary, run in a private mount namespace so the host's /etc is never written.
#include <gtest/gtest.h>

#include "support/expected.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using test_support::run_quorvin_sandboxed;
using test_support::sandbox_data_dir;
using test_support::spit;

// Checks what the command line prints and which exit status it returns for version, help, usage
// errors and the status report. A test seeds configuration files through the host-side path,
// starts the binary with some arguments and compares both output streams. The temporary directory
// lasts as long as the fixture object, so several runs inside one test see the same files, while
// the next test starts with an empty one. Seeding therefore has to come before the run that should
// read it.
class CliTest : public ::testing::Test {
 protected:
  test_support::TempDir state;
  // Only names the host-side location; the checks that nothing was written rely on this call not
  // creating the folder.
  std::filesystem::path data() const { return sandbox_data_dir(state.path()); }
  test_support::ProcessResult quorvin(const std::vector<std::string>& args) {
    return run_quorvin_sandboxed(state.path(), args);
  }
};

TEST_F(CliTest, VersionAndHelpGoToStandardOutput) {
  auto result = quorvin({"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Quorvin Agent 0.2.1\n");

  result = quorvin({"--help"});
  EXPECT_EQ(result.status, 0);
  for (const char* text :
       {"Orlimo Quorvin IT Monitoring Agent", "--version", "install",
        "Interactive setup + install as system service", "uninstall", "Remove the system service",
        "run", "Run agent in foreground", "status", "Show agent status"}) {
    EXPECT_NE(result.out.find(text), std::string::npos) << text;
  }
}

TEST_F(CliTest, UsageErrorsExitTwoWithNothingOnStandardOutput) {
  // Four kinds of mistake: an unknown command, a surplus argument, an unknown option without a
  // command, and an unknown option after a valid one.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"frobnicate"}, {"status", "extra"}, {"--bogus"}, {"run", "--now"}}) {
    const auto result = quorvin(args);
    EXPECT_EQ(result.status, 2) << args[0];
    EXPECT_EQ(result.out, "") << args[0];
    EXPECT_NE(result.err.find("usage: quorvin"), std::string::npos) << result.err;
  }
  // Checked once after all four runs, which share one state directory, so a single rejected
  // command that created the folder would fail here.
  EXPECT_FALSE(std::filesystem::exists(data()));
}

TEST_F(CliTest, StatusOnAFreshMachine) {
  const auto result = quorvin({"status"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The whole text is compared, so an added line or changed spacing fails too. With no endpoint
  // stored, the default port 8883 still follows the placeholder.
  EXPECT_EQ(result.out, test_support::kExpectedBanner +
                            "  Version:    0.2.1\n"
                            "  Device ID:  not set\n"
                            "  API URL:    https://api.orlimo.io\n"
                            "  MQTT:       (not provisioned — run register first):8883\n"
                            "  MQTT certs: missing\n"
                            "  Company:    not set\n"
                            "  Contact:    not set <not set>\n"
                            "  Config:     /etc/orlimo/quorvin/config.json\n"
                            "  Config exists: False\n"
                            "  Update channel: stable\n"
                            "  Auto-update:    enabled\n"
                            "  Check interval: 360 minutes\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(std::filesystem::exists(data())) << "status must not write anything";
}

TEST_F(CliTest, StatusShowsStoredValuesAndAPendingVersion) {
  // This file holds an id but config.json below has none, and the report must say "not set":
  // status takes the id from the configuration alone.
  spit(data() / "device_id", "ignored-by-status");
  spit(data() / "config.json",
       R"({"api_url": "", "company_name": "ACME", "contact_email": "a@b.c",
           "mqtt_endpoint": "broker.example", "mqtt_port": 1883, "auto_update_enabled": false,
           "update_check_interval_minutes": 5, "pending_update": {"version": "0.3.0"}})");
  const auto result = quorvin({"status"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The newlines at both ends make each entry match a complete line, so "Company:    ACME" would
  // not pass for "ACME Ltd". The stored empty URL must print as empty, not as the default, and an
  // update without a staging place shows "?".
  for (const char* line :
       {"\n  Device ID:  not set\n", "\n  API URL:    \n", "\n  MQTT:       broker.example:1883\n",
        "\n  Company:    ACME\n", "\n  Contact:    not set <a@b.c>\n", "\n  Config exists: True\n",
        "\n  Auto-update:    disabled\n", "\n  Check interval: 5 minutes\n",
        "\n  Pending update: 0.3.0 (staged at ?)\n"}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
  }
}

// The same facts for scripts: one JSON object on one line, members in the report's order.
TEST_F(CliTest, StatusJsonHoldsTheReportsFacts) {
  spit(data() / "config.json",
       R"({"api_url": "https://api.example", "device_id": "dev-9", "company_name": "ACME \u00e9",
           "mqtt_endpoint": "broker.example", "mqtt_port": 1883, "auto_update_enabled": false,
           "update_check_interval_minutes": 5, "pending_update": {"version": "0.3.0"}})");
  auto result = quorvin({"status", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
  // An exact comparison also fixes the member order. Absent contact fields come out as empty
  // strings, but unknown certificate facts as null.
  EXPECT_EQ(
      result.out,
      R"({"version":"0.2.1","device_id":"dev-9","api_url":"https://api.example",)"
      R"("mqtt_endpoint":"broker.example","mqtt_port":1883,"mqtt_certs_on_disk":false,)"
      R"("certificate_not_after":null,"certificate_days_left":null,)"
      R"("certificate_last_attempt":null,)"
      R"("company_name":"ACME é","contact_name":"","contact_email":"",)"
      R"("config_path":"/etc/orlimo/quorvin/config.json","config_exists":true,)"
      R"("update_channel":"stable","auto_update_enabled":false,)"
      R"("update_check_interval_minutes":5,"pending_update":{"version":"0.3.0","staged_at":"?"}})"
      "\n");

  std::filesystem::remove(data() / "config.json");
  result = quorvin({"status", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find(R"("config_exists":false,)"), std::string::npos) << result.out;
  // The closing brace in the pattern shows that pending_update is present as null and is the last
  // member.
  EXPECT_NE(result.out.find(R"("pending_update":null})"), std::string::npos) << result.out;

  // The keeper's record of its last renewal attempt, as it stands.
  const std::string attempt = R"({"kind":"renewal","at":"2026-12-19T10:00:00Z","outcome":"failed",)"
                              R"("reason":"refused (HTTP 503): busy","certificate_serial":"0A"})";
  // The file ends in a newline, yet the search wants a comma straight after the object, so the
  // line break must not reach the one-line output. The configuration is still absent here, and the
  // record is reported all the same.
  spit(data() / "renewal_attempt.json", attempt + "\n");
  result = quorvin({"status", "--json"});
  EXPECT_NE(result.out.find(R"("certificate_last_attempt":)" + attempt + ","), std::string::npos)
      << result.out;
}

TEST_F(CliTest, StatusReportsCertificatesOnlyWhenAllThreeFilesExist) {
  // The configuration must name the paths as the binary sees them, while the files themselves are
  // created through data() on the host side.
  const std::string dir = "/etc/orlimo/quorvin/mqtt/";
  for (const char* name : {"client.crt", "client.key", "ca.pem"}) {
    spit(data() / "mqtt" / name, "pem");
  }
  spit(data() / "config.json",
       R"({"mqtt_cert_path": ")" + dir + R"(client.crt", "mqtt_key_path": ")" + dir +
           R"(client.key", "mqtt_ca_path": ")" + dir + R"(ca.pem", "pending_update": {}})");
  auto result = quorvin({"status"});
  EXPECT_NE(result.out.find("  MQTT certs: on disk\n"), std::string::npos) << result.out;
  // The empty pending_update object stored above counts as no update, so the line is left out.
  EXPECT_EQ(result.out.find("Pending update"), std::string::npos);

  // The configuration still names all three paths; losing the key file alone is enough to turn the
  // answer to missing.
  std::filesystem::remove(data() / "mqtt" / "client.key");
  result = quorvin({"status"});
  EXPECT_NE(result.out.find("  MQTT certs: missing\n"), std::string::npos) << result.out;
}

TEST_F(CliTest, StatusWithAnUnreadableConfigPrintsOneErrorLineAndExitsOne) {
  // The JSON stops after the colon, so parsing fails before any part of the report is printed.
  spit(data() / "config.json", "{\"heartbeat_interval\": ");
  const auto result = quorvin({"status"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("config.json"), std::string::npos) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

}  // namespace
}  // namespace quorvin
