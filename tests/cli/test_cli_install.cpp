// The setup wizard and the install and uninstall commands, driven through standard input of the
// real quorvin binary in a private mount namespace.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "quorvin/common/json_util.hpp"
#include "support/expected.hpp"
#include "support/https_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using test_support::ProcessResult;
using test_support::run_process;
using test_support::run_quorvin_sandboxed;
using test_support::sandbox_data_dir;
using test_support::slurp;
using test_support::spit;

// Feeds complete sets of answers to the setup wizard and compares the full transcript, the stored
// files and the exit status. The expected text is put together from the dialogue with its
// bracketed values, a registration ending and a service ending. Runs within one test share a state
// directory, so a later run starts from what the earlier one saved. The systemd tests put a shell
// script named systemctl first on the PATH, which logs its calls and fails on request through
// marker files. The enrolment test runs an HTTPS server in a separate network namespace and has
// the binary register with it.
const std::string kIntro =
    "  Welcome to the Quorvin Agent setup.\n\n"
    "  This wizard will configure the agent and register it with the\n"
    "  Orlimo platform.\n\n";

// The path as the binary sees and prints it; the tests reach the same file on the host through
// data().
const std::string kConfigPath = "/etc/orlimo/quorvin/config.json";

// The dialogue of one wizard run: prompts with their bracketed values (as shown), then the
// closing lines with the device id.
std::string dialogue(const std::vector<std::string>& shown, const std::string& device_id) {
  // Needs six entries in shown: URL, company name, company address, contact name, email and phone.
  // The install key prompt has no brackets, as its stored value is never displayed. Prompts follow
  // one another without line breaks because answers read from piped input are not echoed.
  return test_support::kExpectedBanner + kIntro + "  Platform API URL [" + shown[0] +
         "]: " + "  Install key (from Orlimo admin): " + "\n  --- Company Information ---\n\n" +
         "  Company name [" + shown[1] + "]: " + "  Company address [" + shown[2] +
         "]: " + "\n  --- Primary Contact ---\n\n" + "  Contact name [" + shown[3] +
         "]: " + "  Contact email [" + shown[4] + "]: " + "  Contact phone [" + shown[5] +
         "]: " + "\n  Configuration saved to " + kConfigPath + "\n" + "  Device ID: " + device_id +
         "\n\n";
}

// The wizard goes on to the service step after this, so the text is followed by a service ending.
const std::string kRegistrationFailed =
    "  Registering with Orlimo platform...\n"
    "  ✗ Registration failed (agent will retry on startup)\n\n";
const std::string kRegistrationSucceeded =
    "  Registering with Orlimo platform...\n"
    "  ✓ Registration successful\n\n";
// Goes with exit status 0: the tests treat a service that could not be installed as a finished
// setup.
const std::string kServiceFailed =
    "  Installing as system service...\n"
    "  ✗ Service installation failed\n"
    "  You can run the agent manually: quorvin run\n";

// Splits at newlines without adding an empty entry for a final one: "a\nb\n" gives "a" and "b",
// while "a\n\nb" keeps the empty line between them. Empty text gives an empty vector, so callers
// must expect text before using front() or back().
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // Without a closing newline, end is npos, and passing that as the length takes the rest of the
    // text.
    out.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Holds the state directory shared by the runs of one test and reads back what they left on disk.
class InstallTest : public ::testing::Test {
 protected:
  test_support::TempDir state;
  std::filesystem::path data() const { return sandbox_data_dir(state.path()); }
  // Parses the file again at each call, so the result reflects the latest run; a Json kept from an
  // earlier call is a snapshot to compare with.
  Json stored() const { return parse_json(slurp(data() / "config.json")); }
  // Returns the raw file content. The tests compare it directly with the configured id, so the
  // file must hold the id with no trailing newline.
  std::string device_id() const { return slurp(data() / "device_id"); }
  ProcessResult quorvin(const std::vector<std::string>& args, const std::string& input = "") {
    return run_quorvin_sandboxed(state.path(), args, input);
  }
};

TEST_F(InstallTest, AFreshMachineWithEnterEverywhereTakesTheDefaults) {
  // Seven newlines answer the seven prompts: URL, install key, company name and address, then
  // contact name, email and phone. One fewer would end the input at the last prompt.
  const auto result = quorvin({"install"}, std::string(7, '\n'));
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string id = device_id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(result.out, dialogue({"https://api.orlimo.io", "", "", "", "", ""}, id) +
                            kRegistrationFailed + kServiceFailed);
  // No log format outside run: bare warning and error lines, the service's last.
  const auto errors = lines_of(result.err);
  // Stops the test before the indexing below could reach outside a shorter list.
  ASSERT_GE(errors.size(), 3u) << result.err;
  EXPECT_EQ(errors.front(), "No MQTT endpoint configured — register first, then restart the agent");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the reason after it open.
  EXPECT_EQ(errors[errors.size() - 2].rfind("Registration failed: ", 0), 0u) << result.err;
  EXPECT_EQ(errors.back(), "Service installation not supported on linux");

  const Json config = stored();
  EXPECT_EQ(config["device_id"], id);
  EXPECT_EQ(config["api_url"], "https://api.orlimo.io");
  for (const char* field : {"install_key", "company_name", "company_address", "contact_name",
                            "contact_email", "contact_phone"}) {
    EXPECT_EQ(config[field], "") << field;
  }

  // Again, with no subcommand (install is the default): every value kept, the same device.
  const auto again = quorvin({}, std::string(7, '\n'));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, dialogue({"https://api.orlimo.io", "", "", "", "", ""}, id) +
                           kRegistrationFailed + kServiceFailed);
  EXPECT_EQ(device_id(), id);
  // Comparing the whole object shows that a second run with blank answers neither changes nor adds
  // a setting.
  EXPECT_EQ(stored(), config);
}

TEST_F(InstallTest, AnEmptyStoredApiUrlOffersAndStoresThePublicWebAddress) {
  spit(data() / "config.json", R"({"api_url": "", "device_id": "dev-7"})");
  const auto result = quorvin({"install"}, std::string(7, '\n'));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, dialogue({"https://orlimo.io", "", "", "", "", ""}, "dev-7") +
                            kRegistrationFailed + kServiceFailed);
  EXPECT_EQ(stored()["api_url"], "https://orlimo.io");
  EXPECT_EQ(stored()["device_id"], "dev-7");
}

TEST_F(InstallTest, AnswersAreTrimmedAndBlankAnswersKeepStoredValues) {
  // The URL points at a loopback port where no server is expected, so registration fails without
  // leaving the machine.
  spit(data() / "config.json",
       R"({"device_id": "dev-7", "api_url": "https://127.0.0.1:1", "install_key": "old-key",
           "company_name": "Old Co", "company_address": "1 Old Road", "contact_name": "Ann",
           "contact_email": "ann@old.example", "contact_phone": "+1 555 0100"})");
  const std::string input =
      "   \n"               // API URL: only spaces, the stored one stays
      " \t \n"              // install key: blank, the stored key stays
      "  New Co, Ltd.  \n"  // spaces around: stored without them
      "\t2 New Street \t\n"
      "   \n"
      "  bob@new.example\n"
      "+44 20 7946 0000   \n";
  const auto result = quorvin({"install"}, input);
  ASSERT_EQ(result.status, 0) << result.err;
  // The prompts show the values stored before the run, even for the fields that the answers
  // replace.
  EXPECT_EQ(result.out, dialogue({"https://127.0.0.1:1", "Old Co", "1 Old Road", "Ann",
                                  "ann@old.example", "+1 555 0100"},
                                 "dev-7") +
                            kRegistrationFailed + kServiceFailed);
  const Json config = stored();
  EXPECT_EQ(config["api_url"], "https://127.0.0.1:1");
  EXPECT_EQ(config["install_key"], "old-key");
  EXPECT_EQ(config["company_name"], "New Co, Ltd.");
  EXPECT_EQ(config["company_address"], "2 New Street");
  EXPECT_EQ(config["contact_name"], "Ann");
  EXPECT_EQ(config["contact_email"], "bob@new.example");
  EXPECT_EQ(config["contact_phone"], "+44 20 7946 0000");
  // Searches both streams, since the key could show up in a prompt as well as in an error message.
  EXPECT_EQ((result.out + result.err).find("old-key"), std::string::npos);

  // A new key replaces the stored one and is never shown either.
  const auto rekeyed = quorvin({"install"}, "\n  new-key-9  \n\n\n\n\n\n");
  ASSERT_EQ(rekeyed.status, 0) << rekeyed.err;
  // The input was one blank line for the URL, the padded key, then five blank lines for the
  // remaining prompts. The key must be stored without its surrounding spaces.
  EXPECT_EQ(stored()["install_key"], "new-key-9");
  EXPECT_EQ((rekeyed.out + rekeyed.err).find("new-key-9"), std::string::npos);
}

TEST_F(InstallTest, InputEndingAtAPromptStopsWithStatusOneAndKeepsTheNewDeviceId) {
  // Two lines answer the URL and the key, so the input ends at the third prompt, the company name.
  const auto result = quorvin({"install"}, "https://platform.example\nkey-1\n");
  EXPECT_EQ(result.status, 1);
  // The newline after the last prompt ends the open line, so that the shell's next output does not
  // continue it.
  EXPECT_EQ(result.out, test_support::kExpectedBanner + kIntro +
                            "  Platform API URL [https://api.orlimo.io]: " +
                            "  Install key (from Orlimo admin): " +
                            "\n  --- Company Information ---\n\n" + "  Company name []: \n");
  EXPECT_EQ(result.err, "quorvin: error: standard input ended before the setup was complete\n");
  // The device id written before the first prompt stays; the answers given were not saved.
  const std::string id = device_id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(stored()["device_id"], id);
  EXPECT_EQ(stored()["api_url"], "https://api.orlimo.io");
  EXPECT_EQ(stored()["install_key"], "");
}

TEST_F(InstallTest, AConfigurationThatCannotBeLoadedOrWrittenStopsBeforeRegistration) {
  // Broken JSON must stop the run before the first prompt, so the expected output ends with the
  // introduction although seven answers are waiting.
  spit(data() / "config.json", "{\"api_url\": ");
  auto result = quorvin({"install"}, std::string(7, '\n'));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, test_support::kExpectedBanner + kIntro);
  EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
  EXPECT_NE(result.err.find("config.json"), std::string::npos) << result.err;

  // The data folder's place taken by a file: the device id cannot be written.
  std::filesystem::remove_all(data());
  // With a regular file in the folder's place, nothing can be created beneath it even by root,
  // whereas removing write permission would not stop root.
  spit(data(), "not a folder");
  result = quorvin({"install"}, std::string(7, '\n'));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, test_support::kExpectedBanner + kIntro);
  EXPECT_EQ(result.err.rfind("quorvin: error: ", 0), 0u) << result.err;
  EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
}

TEST_F(InstallTest, UninstallOnLinuxReportsFailureWithStatusZero) {
  const auto result = quorvin({"uninstall"});
  // A failed uninstall still exits 0, so a caller learns of the failure from the text and not from
  // the status.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "  Uninstalling Quorvin Agent service...\n  ✗ Uninstall failed\n");
  EXPECT_EQ(result.err, "Service uninstallation not supported on linux\n");
  // Uninstalling on a machine without any configuration must not create the folder as a side
  // effect.
  EXPECT_FALSE(std::filesystem::exists(data()));
}

// Where systemd is the init system (the sandbox's own /run/systemd/system), the real binary
// writes its unit into the sandbox's /etc and drives the fake systemctl first on its PATH.
TEST_F(InstallTest, WithSystemdInstallAndUninstallDriveSystemctl) {
  test_support::TempDir fakebin;
  // The script logs its arguments before it looks for a marker, so a failing call is recorded too.
  // With a file fail-enable beside it, "systemctl enable orlimo-quorvin" is logged and exits 1.
  // The closing exit 0 is needed because the marker test itself ends with a non-zero status when
  // no marker exists.
  spit(fakebin / "systemctl",
       "#!/bin/sh\n"
       "dir=$(dirname \"$0\")\n"
       "echo \"$*\" >> \"$dir/calls\"\n"
       "[ -f \"$dir/fail-$1\" ] && exit 1\n"
       "exit 0\n");
  // The script must be executable to be found and started through the PATH.
  std::filesystem::permissions(fakebin / "systemctl", std::filesystem::perms::owner_all);
  // Reads the log and deletes it, so the next check sees only the calls made since this one.
  const auto calls = [&] {
    const std::string text = slurp(fakebin / "calls");
    std::filesystem::remove(fakebin / "calls");
    return text;
  };
  // The fake comes first so that it wins over a real systemctl; the rest of the PATH stays because
  // the script itself needs tools such as dirname.
  const std::map<std::string, std::string> env = {
      {"PATH", fakebin.path().string() + ":" + std::getenv("PATH")}};
  // Calls the sandbox script directly instead of using the fixture's helper, because these runs
  // need the --systemd switch and the changed PATH.
  const auto run = [&](const std::string& command, const std::string& input) {
    return run_process({QUORVIN_TEST_SCRIPTS "/mount-sandbox", "--net", "--systemd",
                        state.path().string(), "--", QUORVIN_BINARY, command},
                       input, 30000, env);
  };
  // The sandbox's /etc is an overlay with its upper layer in state/upper, so a unit written to
  // /etc/systemd/system appears here on the host.
  const auto unit = state / "upper/systemd/system/orlimo-quorvin.service";

  auto result = run("install", std::string(7, '\n'));
  ASSERT_EQ(result.status, 0) << result.err;
  // Can be built only after the first run, which creates the device id. It serves the second
  // install as well, since the id and the default answers stay the same.
  const std::string welcome = dialogue({"https://api.orlimo.io", "", "", "", "", ""}, device_id());
  EXPECT_EQ(result.out, welcome + kRegistrationFailed +
                            "  Installing as system service...\n"
                            "  ✓ Service installed and started\n\n"
                            "  Quorvin Agent is now running as a background service.\n"
                            "  View logs: journalctl -u orlimo-quorvin -f\n");
  // Symbolic links are resolved first because the unit is expected to name the resolved path of
  // the binary, in quotes.
  const std::string binary = std::filesystem::canonical(QUORVIN_BINARY).string();
  EXPECT_NE(slurp(unit).find("\nExecStart=\"" + binary + "\" run\n"), std::string::npos)
      << slurp(unit);
  // The reload comes first so that systemd knows the new unit before it is enabled. A restart
  // starts a stopped service and also replaces one that is already running.
  EXPECT_EQ(calls(), "daemon-reload\nenable orlimo-quorvin\nrestart orlimo-quorvin\n");

  // A call that fails: the error line, the two ✗ lines, and status 0 all the same.
  spit(fakebin / "fail-enable", "");
  result = run("install", std::string(7, '\n'));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, welcome + kRegistrationFailed + kServiceFailed);
  EXPECT_EQ(lines_of(result.err).back(),
            "Failed to install systemd service: command ['systemctl', 'enable', "
            "'orlimo-quorvin'] exited with status 1");
  // Called only to throw away the log of the failed install, which would otherwise precede the
  // uninstall calls checked below.
  calls();

  result = run("uninstall", "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "  Uninstalling Quorvin Agent service...\n  ✓ Service removed\n");
  EXPECT_EQ(result.err, "");
  // The unit came from the first install and was still there after the failed second one, so this
  // checks a real removal.
  EXPECT_FALSE(std::filesystem::exists(unit));
  // disable --now stops the service and drops its boot link in one call; the reload then makes
  // systemd forget the removed unit.
  EXPECT_EQ(calls(), "disable --now orlimo-quorvin\ndaemon-reload\n");

  // Only the closing reload fails this time, and that alone must turn the whole uninstall into a
  // reported failure.
  spit(fakebin / "fail-daemon-reload", "");
  result = run("uninstall", "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "  Uninstalling Quorvin Agent service...\n  ✗ Uninstall failed\n");
}

// For an image: the running service is stopped first, the identity goes, the other settings
// stay (the answers given applied), and the service is registered for the next boot only. A
// service that does not stop leaves everything in place.
TEST_F(InstallTest, ResetIdentityStopsTheServiceRemovesTheIdentityAndStartsNothing) {
  test_support::TempDir fakebin;
  // This version remembers state: is-active answers "active" until a stop creates the file
  // stopped, and then "inactive" with status 3. The marker check comes before the case, so with
  // fail-stop present the stop exits 1 without creating that file and the service still looks
  // active.
  spit(fakebin / "systemctl",
       "#!/bin/sh\n"
       "dir=$(dirname \"$0\")\n"
       "echo \"$*\" >> \"$dir/calls\"\n"
       "[ -f \"$dir/fail-$1\" ] && exit 1\n"
       "case \"$1\" in\n"
       "  is-enabled) echo enabled ;;\n"
       "  is-active) [ -e \"$dir/stopped\" ] && { echo inactive; exit 3; }; echo active ;;\n"
       "  stop) : > \"$dir/stopped\" ;;\n"
       "esac\n"
       "exit 0\n");
  std::filesystem::permissions(fakebin / "systemctl", std::filesystem::perms::owner_all);
  const std::map<std::string, std::string> env = {
      {"PATH", fakebin.path().string() + ":" + std::getenv("PATH")}};
  // The options replace the dialogue, so the input is empty and no prompts appear in the output.
  // Both runs below use the same command, and only the marker file differs.
  const auto install = [&] {
    return run_process({QUORVIN_TEST_SCRIPTS "/mount-sandbox", "--net", "--systemd",
                        state.path().string(), "--", QUORVIN_BINARY, "install", "--non-interactive",
                        "--reset-identity", "--company-name", "Image Co"},
                       "", 30000, env);
  };
  // The data folder as seen in the sandbox, used both for the stored certificate paths and for the
  // paths expected in the output.
  const std::string inside = "/etc/orlimo/quorvin/";
  // An enrolled machine; the API URL a closed port, so an enrolment could only fail.
  spit(data() / "config.json",
       R"({"device_id": "dev-old", "api_url": "https://127.0.0.1:1", "install_key": "image-key",
           "company_name": "Old Co", "contact_email": "it@example.test",
           "mqtt_endpoint": "broker.example", "mqtt_cert_path": ")" +
           inside + R"(mqtt/client.crt", "mqtt_key_path": ")" + inside + R"(mqtt/client.key",
           "mqtt_ca_path": ")" +
           inside + R"(mqtt/ca.pem"})");
  // The old id is now both in the configuration and in its own file, and the reset has to clear
  // both places.
  spit(data() / "device_id", "dev-old");
  // Each file gets its own text, so the last check can tell that ca.pem still has its own content.
  for (const char* file : {"mqtt/client.crt", "mqtt/client.key", "mqtt/ca.pem"}) {
    spit(data() / file, std::string("pem of ") + file);
  }
  spit(data() / "machine_fingerprint.json", R"({"machine_id": "1111"})");
  // Two records of the starting point: the parsed one is compared setting by setting after the
  // successful run, the raw text below byte by byte after the refused one.
  const Json before = stored();
  const std::string before_text = slurp(data() / "config.json");

  spit(fakebin / "fail-stop", "");
  auto result = install();
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("  ✗ The service did not stop: nothing was removed\n"),
            std::string::npos)
      << result.out;
  // The file must be unchanged to the byte, so the new company name given on the command line was
  // not applied either.
  EXPECT_EQ(slurp(data() / "config.json"), before_text);
  EXPECT_TRUE(std::filesystem::exists(data() / "mqtt/client.key"));
  EXPECT_TRUE(std::filesystem::exists(data() / "device_id"));
  std::filesystem::remove(fakebin / "fail-stop");
  // Clears the log of the refused run, so that the sequence checked later belongs to the second
  // run alone.
  std::filesystem::remove(fakebin / "calls");

  result = install();
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // The old device id is still named in the output although its file is gone by then. The CA file
  // is missing from the removed list because it is kept.
  EXPECT_EQ(result.out,
            "  Stopping the service orlimo-quorvin...\n"
            "  Removed " +
                inside +
                "device_id (device id dev-old)\n"
                "  Removed " +
                inside +
                "mqtt/client.crt\n"
                "  Removed " +
                inside +
                "mqtt/client.key\n"
                "  Removed " +
                inside +
                "machine_fingerprint.json\n"
                "  Configuration saved to " +
                inside +
                "config.json (install key, URLs, company and contact details kept; no device "
                "id)\n"
                "  Installing as system service, to start at the next boot...\n"
                "  ✓ Service installed, not started: capture the image now. Each machine "
                "started from it makes its own device id and enrols at its first boot.\n");
  // The state is queried once before the stop and again after it, to confirm that the service is
  // down before the identity goes. No start or restart follows the enable, so the service waits
  // for the next boot.
  EXPECT_EQ(slurp(fakebin / "calls"),
            "is-enabled orlimo-quorvin.service\nis-active orlimo-quorvin.service\n"
            "stop orlimo-quorvin\n"
            "is-enabled orlimo-quorvin.service\nis-active orlimo-quorvin.service\n"
            "daemon-reload\nenable orlimo-quorvin\n");
  EXPECT_TRUE(std::filesystem::exists(state / "upper/systemd/system/orlimo-quorvin.service"));
  // Registering here would give the image an identity again, so neither a failed nor a tried
  // registration may show up in the errors.
  EXPECT_EQ(result.err.find("Registration"), std::string::npos) << result.err;
  EXPECT_EQ((result.out + result.err).find("image-key"), std::string::npos);

  // Every setting the record had stays, but the two the install changed.
  const Json after = stored();
  // Walks the old settings, so a lost or altered one fails by name. The endpoint and the
  // certificate paths must stay too, even though the client certificate and key they point to have
  // been removed.
  for (const auto& [name, value] : before.items()) {
    if (name == "device_id" || name == "company_name") continue;
    EXPECT_EQ(after[name], value) << name;
  }
  EXPECT_EQ(after["device_id"], "");
  EXPECT_EQ(after["company_name"], "Image Co");
  for (const char* gone :
       {"device_id", "mqtt/client.crt", "mqtt/client.key", "machine_fingerprint.json"}) {
    EXPECT_FALSE(std::filesystem::exists(data() / gone)) << gone;
  }
  EXPECT_EQ(slurp(data() / "mqtt/ca.pem"), "pem of mqtt/ca.pem");
}

// The sandbox keeps a host's systemd out of reach of every other test: where /run/systemd/system
// exists (here: an outer sandbox's), the inner sandbox has none, and the outer one keeps it.
TEST_F(InstallTest, TheSandboxHidesTheHostsSystemd) {
  // The nested sandbox gets its own state directory, separate from the one the outer sandbox is
  // using.
  test_support::TempDir inner;
  // In the shell command, $0 is the sandbox script and $1 the inner state directory, both passed
  // after the command text. The chain checks the outer folder, then its absence in an inner
  // sandbox started without --systemd, then the outer folder again. The first failing step ends
  // the chain with a non-zero status.
  const auto result = run_process(
      {QUORVIN_TEST_SCRIPTS "/mount-sandbox", "--systemd", state.path().string(), "--", "sh", "-c",
       "test -d /run/systemd/system && \"$0\" \"$1\" -- test ! -e /run/systemd/system && "
       "test -d /run/systemd/system",
       QUORVIN_TEST_SCRIPTS "/mount-sandbox", inner.path().string()});
  EXPECT_EQ(result.status, 0) << result.err;
}

// A named network namespace with loopback up, removed with the object. A test process thread
// can bind sockets inside it, and `ip netns exec` runs programs there.
class NetworkNamespace {
 public:
  // The process id in the name keeps test processes running at the same time from taking each
  // other's namespace.
  NetworkNamespace() : name_("quorvin-cli-" + std::to_string(::getpid())) {
    // The result is ignored, because normally no such namespace exists and the command fails.
    run_process({"ip", "netns", "del", name_}, "", 10000);  // a leftover of a killed run
    check(run_process({"ip", "netns", "add", name_}, "", 10000));
    check(run_process({"ip", "-n", name_, "link", "set", "lo", "up"}, "", 10000));
  }
  // The result is not checked here, as a destructor should not throw.
  ~NetworkNamespace() { run_process({"ip", "netns", "del", name_}, "", 10000); }
  const std::string& name() const { return name_; }

  // Runs `make` with the calling thread inside the namespace: sockets it creates live there.
  template <typename F>
  auto inside(F make) {
    // Keeps a handle on the present namespace for the way back. It is read through thread-self
    // because setns changes the calling thread only, not the whole process.
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // ip netns add leaves a handle to the namespace under this path, which setns accepts once it
    // is open.
    const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    // A failure throws before make has run, so no socket can end up in the wrong network
    // unnoticed.
    if (home < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      throw std::runtime_error(std::string("cannot enter the namespace: ") + std::strerror(errno));
    }
    ::close(target);
    // Switches back when the scope is left, whether make returned or threw.
    struct Return {
      int fd;
      ~Return() {
        // Aborts because the thread would otherwise stay in the test network and later work on it
        // would silently run there. Throwing from a destructor is no way out either.
        if (::setns(fd, CLONE_NEWNET) != 0) std::abort();
        ::close(fd);
      }
    } back{home};
    // The result is built before the guard is destroyed, so all of make's work happens inside the
    // namespace.
    return make();
  }

 private:
  // For the steps that must succeed: throws with the command's own error text, which fails the
  // test where the cause lies.
  static void check(const ProcessResult& result) {
    if (result.status != 0) throw std::runtime_error("ip failed: " + result.err);
  }
  std::string name_;
};

TEST_F(InstallTest, InstallEnrolsWithAPlatformReachableOnlyInsideItsNetwork) {
  // Declared before the server, so it is destroyed after it and the namespace outlives the
  // listening socket.
  NetworkNamespace network;
  const auto pki = test_support::test_pki_dir();
  // A socket belongs to the namespace it was created in, so the server stays reachable there after
  // this thread has gone back to the host's network.
  auto server = network.inside([&] {
    return std::make_unique<test_support::HttpsServer>(pki / "server.pem", pki / "server.key");
  });
  const std::string client_cert = slurp(pki / "client.pem");
  const std::string private_key = slurp(pki / "client.key");
  const std::string ca_cert = slurp(pki / "ca.pem");
  // Answers with an endpoint, a port and the certificate material, using port 8884 rather than the
  // default 8883 so that a stored value must have come from this reply.
  server->handle(
      "/api/v1/quorvin/register",
      [&](const test_support::RecordedRequest&) {
        return test_support::Reply::json(
            to_wire_json(Json::object({{"message", "enrolled"},
                                       {"mqtt", Json::object({{"endpoint", "broker.platform.test"},
                                                              {"port", 8884},
                                                              {"client_cert", client_cert},
                                                              {"private_key", private_key},
                                                              {"ca_cert", ca_cert}})}})));
      },
      "POST");
  // The test CA is trusted inside the sandbox only: its /etc is an overlay whose upper layer
  // gets the host's bundle with the test CA added.
  spit(state / "upper" / "ssl" / "certs" / "ca-certificates.crt",
       slurp("/etc/ssl/certs/ca-certificates.crt") + "\n" + ca_cert);

  // Built only now because the URL is known once the server exists. The seven lines match the
  // seven prompts in order.
  const std::string input = server->url() + "\ninstall-key-42\nACME\n1 Road\nAnn\na@b.c\n123\n";
  // ip netns exec comes outermost, so the mount sandbox and the binary inside it both start in the
  // test network.
  const auto result =
      run_process({"ip", "netns", "exec", network.name(), QUORVIN_TEST_SCRIPTS "/mount-sandbox",
                   state.path().string(), "--", QUORVIN_BINARY, "install"},
                  input);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string id = device_id();
  // The URL prompt still shows the default, since the server's address is an answer and not a
  // stored value.
  EXPECT_EQ(result.out, dialogue({"https://api.orlimo.io", "", "", "", "", ""}, id) +
                            kRegistrationSucceeded + kServiceFailed);
  EXPECT_EQ(lines_of(result.err).back(), "Service installation not supported on linux");
  EXPECT_EQ(result.err.find("Registration failed"), std::string::npos) << result.err;
  EXPECT_EQ((result.out + result.err).find("install-key-42"), std::string::npos);

  const auto requests = server->requests_for("/api/v1/quorvin/register");
  // Exactly one request: the wizard neither repeats a successful registration nor skips it. The
  // check also guards the index below.
  ASSERT_EQ(requests.size(), 1u);
  const Json body = parse_json(requests[0].body);
  EXPECT_EQ(body["device_id"], id);
  EXPECT_EQ(body["install_key"], "install-key-42");
  EXPECT_EQ(body["company_name"], "ACME");
  EXPECT_EQ(body["contact_phone"], "123");

  // What enrolment stored, saved after the wizard's answers.
  const Json config = stored();
  EXPECT_EQ(config["api_url"], server->url());
  EXPECT_EQ(config["mqtt_endpoint"], "broker.platform.test");
  EXPECT_EQ(config["mqtt_port"], 8884);
  // The stored path is the one the binary sees, while the checks below open the same file through
  // its host-side path.
  EXPECT_EQ(config["mqtt_key_path"], "/etc/orlimo/quorvin/mqtt/client.key");
  EXPECT_EQ(slurp(data() / "mqtt" / "client.key"), private_key);
  // Readable and writable by the owner alone, as this file holds the private key and config.json
  // the install key.
  EXPECT_EQ(test_support::file_mode(data() / "mqtt" / "client.key"), 0600u);
  EXPECT_EQ(test_support::file_mode(data() / "config.json"), 0600u);
}

}  // namespace
}  // namespace quorvin
