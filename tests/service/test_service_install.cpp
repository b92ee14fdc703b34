// Service installation through fake launchctl, sc, nssm and where programs first on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "quorvin/cli/cli.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/service/service.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using test_support::slurp;
using test_support::spit;

// Each fake tool appends "tool|arg|arg|" to calls.log and exits with the status stored in
// status-<tool>-<first argument>[-<third argument> for "set"], or 0. A successful "sc delete"
// makes "sc query" answer 1060 (no such service) from then on, as the service manager does.
const char* const kFakeTool = R"SH(#!/bin/sh
dir=$(dirname "$0")
tool=$(basename "$0")
line="$tool"
for a in "$@"; do line="$line|$a"; done
printf '%s\n' "$line" >> "$dir/calls.log"
key="$tool-$1"
[ "$1" = "set" ] && key="$key-$3"
[ "$tool" = "where" ] && [ -f "$dir/where-output" ] && cat "$dir/where-output"
if [ -f "$dir/status-$key" ]; then exit "$(cat "$dir/status-$key")"; fi
[ "$key" = "sc-delete" ] && printf 1060 >"$dir/status-sc-query"
[ "$tool" = "where" ] && [ ! -f "$dir/where-output" ] && exit 1
exit 0
)SH";

// Runs the service code against fake tools and a temporary root, so nothing on the host is
// changed. A test picks a platform, stores exit statuses for the fakes with status(), calls
// install_service() or uninstall_service(), then reads back the commands with calls() and the
// messages from logs. Stored statuses, calls.log and captured lines last for the whole test, so a
// test with several rounds has to remove what the next round must not see.
class ServiceTest : public ::testing::Test {
 protected:
  test_support::TempDir bin;
  test_support::TempDir root;
  test_support::LogCapture logs{"INFO"};
  // Read while the fixture is constructed, before SetUp puts the fakes in front, so TearDown can
  // restore the PATH the test started with.
  std::string old_path = std::getenv("PATH");

  void SetUp() override {
    for (const char* tool : {"launchctl", "sc", "nssm", "where"}) {
      spit(bin / tool, kFakeTool);
      // The fakes are started as programs through PATH, which needs the execute bit.
      std::filesystem::permissions(bin / tool, std::filesystem::perms::owner_all);
    }
    ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
    set_service_root_for_testing(root.path());
    set_executable_path_for_testing("/opt/quorvin/quorvin");
    // A fake with no status file exits 0, and a query that exits 0 means the service exists, so
    // the missing service has to be stored explicitly. An exit status keeps only its low eight
    // bits: the caller sees 1060 - 4 * 256 = 36, which is still non-zero.
    status("sc-query", 1060);  // no service registered yet
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    set_service_root_for_testing({});
    set_executable_path_for_testing(std::nullopt);
    // SetUp picks no platform, each test does; the reset here keeps that choice from reaching the
    // next test.
    set_platform_for_testing(std::nullopt);
  }

  // The key must match what the script builds: tool and first argument, plus the third argument
  // for "set", as in nssm-set-DisplayName. The status holds until it is overwritten or its file is
  // removed. A stored "sc-delete", even 0, makes the script exit before it marks the service as
  // gone.
  void status(const std::string& key, int code) {
    spit(bin / ("status-" + key), std::to_string(code));
  }
  // Returns the logged commands in the order they were run. A missing log means no fake has run
  // since the test began or since the log was removed, and gives an empty list.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(bin / "calls.log")) return out;
    std::string text = slurp(bin / "calls.log");
    size_t start = 0;
    // Only text closed by a newline counts as a call; the script ends each record with one, so
    // "a\nb\n" gives "a" and "b" with no empty entry after them.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }
  std::filesystem::path plist() const {
    return root / "Library/LaunchDaemons/ai.orlimo.quorvin.plist";
  }
};

TEST_F(ServiceTest, LinuxIsNotSupportedAndTouchesNothing) {
  set_platform_for_testing("linux");
  EXPECT_FALSE(install_service());
  EXPECT_FALSE(uninstall_service());
  // The whole capture is compared, so one extra line at INFO or above would fail the test as well.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "quorvin.service ERROR: Service installation not supported on linux",
                "quorvin.service ERROR: Service uninstallation not supported on linux"}));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST_F(ServiceTest, MacosPropertyListIsExactAndValidXml) {
  // The ampersand, angle brackets and spaces are there to show that the path is escaped for XML
  // and still stays a single program argument.
  set_executable_path_for_testing("/Apps/Q & A <beta>/quorvin");
  set_platform_for_testing("darwin");
  ASSERT_TRUE(install_service());
  // The paths inside the file carry no test root: the root only moves where files are written, not
  // what the property list tells launchd.
  EXPECT_EQ(slurp(plist()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>ai.orlimo.quorvin</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/Apps/Q &amp; A &lt;beta&gt;/quorvin</string>\n"
            "        <string>run</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>KeepAlive</key>\n"
            "    <true/>\n"
            "    <key>StandardOutPath</key>\n"
            "    <string>/Library/Logs/Orlimo/quorvin.log</string>\n"
            "    <key>StandardErrorPath</key>\n"
            "    <string>/Library/Logs/Orlimo/quorvin-error.log</string>\n"
            "    <key>WorkingDirectory</key>\n"
            "    <string>/Library/Application Support/Orlimo/Quorvin</string>\n"
            "</dict>\n"
            "</plist>\n");
  // The document type names a DTD by web address; --nonet keeps xmllint from fetching it, so the
  // check does not depend on a network.
  const auto lint = test_support::run_process({"xmllint", "--noout", "--nonet", plist().string()});
  EXPECT_EQ(lint.status, 0) << lint.err;
  // The property list sends both output streams to this directory, so installing has to create it.
  EXPECT_TRUE(std::filesystem::is_directory(root / "Library/Logs/Orlimo"));
  EXPECT_EQ(calls(), std::vector<std::string>{"launchctl|load|" + plist().string()});
  EXPECT_TRUE(
      logs.has("quorvin.service INFO: macOS service installed and loaded: ai.orlimo.quorvin"));
}

TEST_F(ServiceTest, MacosLoadMustSucceedButUnloadMayFail) {
  set_platform_for_testing("darwin");
  status("launchctl-load", 3);
  EXPECT_FALSE(install_service());
  EXPECT_TRUE(std::filesystem::exists(plist())) << "nothing is rolled back";
  EXPECT_TRUE(logs.contains("quorvin.service ERROR: Failed to install macOS service: "));

  // Unloading fails with 5, yet uninstalling succeeds because the property list is removed. The
  // second uninstall finds no file and still reports success, so it can be repeated.
  status("launchctl-unload", 5);
  EXPECT_TRUE(uninstall_service());
  EXPECT_FALSE(std::filesystem::exists(plist()));
  EXPECT_TRUE(uninstall_service()) << "nothing installed is fine too";
}

TEST_F(ServiceTest, WindowsThroughNssmUsesTheFirstLocatorLine) {
  set_platform_for_testing("win32");
  const std::string nssm = (bin / "nssm").string();
  // The first line has leading blanks and a Windows line ending, so it must be trimmed before it
  // can be run. The second line names a program that does not exist here, so choosing it would
  // fail the install.
  spit(bin / "where-output", "  " + nssm + "\r\nC:\\other\\nssm.exe\r\n");
  ASSERT_TRUE(install_service());
  // The first lookup already succeeds, so there is no second one for nssm.exe.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                "sc|query|orlimo-quorvin", "where|nssm",
                "nssm|install|orlimo-quorvin|/opt/quorvin/quorvin|run",
                "nssm|set|orlimo-quorvin|DisplayName|Orlimo Quorvin Agent",
                "nssm|set|orlimo-quorvin|Description|Orlimo — IT Monitoring Agent",
                "nssm|set|orlimo-quorvin|Start|SERVICE_AUTO_START", "nssm|start|orlimo-quorvin"}));
  EXPECT_TRUE(logs.has("quorvin.service INFO: Windows service installed via NSSM: orlimo-quorvin"));
}

TEST_F(ServiceTest, EachNssmStepMustSucceed) {
  set_platform_for_testing("win32");
  spit(bin / "where-output", (bin / "nssm").string() + "\n");
  // The number is how many calls are made up to and including the failing step. For nssm-install
  // it is 3: sc query, where nssm, nssm install. Each later step adds one, which proves that
  // nothing runs after a failure.
  const std::pair<const char*, size_t> steps[] = {{"nssm-install", 3},
                                                  {"nssm-set-DisplayName", 4},
                                                  {"nssm-set-Description", 5},
                                                  {"nssm-set-Start", 6},
                                                  {"nssm-start", 7}};
  for (const auto& [key, calls_made] : steps) {
    std::filesystem::remove(bin / "calls.log");
    status(key, 1);
    EXPECT_FALSE(install_service()) << key;
    EXPECT_EQ(calls().size(), calls_made) << key;
    // Without this the same step would fail again in the next round, and the later steps would
    // never be reached.
    std::filesystem::remove(bin / ("status-" + std::string(key)));
  }
  // The capture covers all the rounds, so this shows the message for at least one of them, not for
  // each.
  EXPECT_TRUE(logs.contains("Failed to install Windows service: command ['"));
}

TEST_F(ServiceTest, WindowsThroughScQuotesTheImagePathAsOneArgument) {
  set_platform_for_testing("win32");
  // The space in the path is the point: the inner quotes must enclose the program alone, with run
  // after them, and the whole must reach sc as one argument following binPath=.
  set_executable_path_for_testing("C:\\Program Files\\Quorvin\\quorvin.exe");
  ASSERT_TRUE(install_service());
  // With no where-output file the fake locator exits 1, so both names are tried before the install
  // falls back to sc.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                "sc|query|orlimo-quorvin", "where|nssm", "where|nssm.exe",
                "sc|create|orlimo-quorvin|binPath=|\"C:\\Program Files\\Quorvin\\quorvin.exe\" "
                "run|start=|auto|DisplayName=|Orlimo Quorvin Agent",
                "sc|failure|orlimo-quorvin|reset=|86400|actions=|"
                "restart/5000/restart/5000/restart/30000",
                "sc|failureflag|orlimo-quorvin|1", "sc|start|orlimo-quorvin"}));
  EXPECT_TRUE(
      logs.has("quorvin.service INFO: Windows service installed via sc.exe: orlimo-quorvin"));
}

// A service that was registered but did not start is a failure that leaves it registered, for
// the administrator to mend and start; the NSSM path and the sc path alike.
TEST_F(ServiceTest, AServiceThatDoesNotStartIsInstalledButFails) {
  set_platform_for_testing("win32");
  struct Row {
    const char* tool;
    bool nssm;
    std::string start_call;
  };
  for (const Row& row : {Row{"sc", false, "sc|start|orlimo-quorvin"},
                         Row{"nssm", true, "nssm|start|orlimo-quorvin"}}) {
    SCOPED_TRACE(row.tool);
    std::filesystem::remove(bin / "calls.log");
    // The presence of this file decides the path taken: without it the locator finds nothing and
    // sc is used, with it NSSM is used.
    std::filesystem::remove(bin / "where-output");
    if (row.nssm) spit(bin / "where-output", (bin / "nssm").string() + "\n");
    status(std::string(row.tool) + "-start", 5);  // access denied
    const ServiceInstall outcome = install_service();
    // The result converts to false although installed is true, so a caller that tests only the
    // conversion cannot tell this case from one where nothing was registered.
    EXPECT_FALSE(outcome);
    EXPECT_TRUE(outcome.installed);
    EXPECT_FALSE(outcome.started);
    EXPECT_EQ(calls().back(), row.start_call);
    // The logged command shows the program as it was started: the full located path for NSSM, the
    // bare name for sc.
    EXPECT_TRUE(
        logs.has("quorvin.service ERROR: Windows service orlimo-quorvin is installed but "
                 "did not start: command ['" +
                 (row.nssm ? (bin / "nssm").string() : std::string("sc")) +
                 "', 'start', 'orlimo-quorvin'] exited with status 5"))
        << ::testing::PrintToString(logs.lines());
  }
  // A step before the start that fails: nothing counts as installed.
  status("nssm-install", 1);
  // The locator output from the last row is still in place, so this install goes through NSSM and
  // stops at its first step.
  const ServiceInstall failed = install_service();
  EXPECT_FALSE(failed.installed);
}

TEST_F(ServiceTest, ALocatorThatNamesNothingFindsNoNssm) {
  set_platform_for_testing("win32");
  spit(bin / "where-output", " \r\n");  // exits 0, prints only white space
  ASSERT_TRUE(install_service());
  // Calls 0 to 2 are the query and the two lookups, so creation through sc at index 3 shows that
  // blank output counts as not found, even with exit status 0.
  EXPECT_EQ(calls().at(3).rfind("sc|create|orlimo-quorvin|", 0), 0u) << calls().at(3);
}

// sc and NSSM create no service over one that exists: a service registered before (an install
// run again, an upgrade that enrols again) is stopped and deleted first; when it cannot be
// deleted, nothing is created.
TEST_F(ServiceTest, AServiceRegisteredBeforeIsDeletedBeforeTheNewOneIsCreated) {
  set_platform_for_testing("win32");
  // Zero means the service exists. The fake delete then stores 1060 for the query, so the second
  // query reports it gone and the install can go on.
  status("sc-query", 0);
  ASSERT_TRUE(install_service());
  const std::vector<std::string> made = calls();
  ASSERT_GE(made.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(made.begin(), made.begin() + 4),
            (std::vector<std::string>{"sc|query|orlimo-quorvin", "sc|stop|orlimo-quorvin",
                                      "sc|delete|orlimo-quorvin", "sc|query|orlimo-quorvin"}));
  // Calls 4 and 5 are the two locator lookups, which puts creation at index 6.
  EXPECT_EQ(made.at(6).rfind("sc|create|orlimo-quorvin|", 0), 0u) << made.at(6);
  EXPECT_EQ(made.back(), "sc|start|orlimo-quorvin");

  std::filesystem::remove(bin / "calls.log");
  // The successful delete above left 1060 stored here, so the service has to be made to exist
  // again.
  status("sc-query", 0);
  status("sc-delete", 5);  // access denied: the old service stays
  EXPECT_FALSE(install_service());
  EXPECT_EQ(calls(), (std::vector<std::string>{"sc|query|orlimo-quorvin", "sc|stop|orlimo-quorvin",
                                               "sc|delete|orlimo-quorvin"}));
}

// Without recovery actions applied to a non-zero exit, the exit after staging an update would
// leave the service stopped: installing fails when they cannot be set.
TEST_F(ServiceTest, ScRecoveryStepsMustSucceed) {
  set_platform_for_testing("win32");
  for (const char* key : {"sc-failure", "sc-failureflag"}) {
    std::filesystem::remove(bin / "calls.log");
    status(key, 1);
    EXPECT_FALSE(install_service()) << key;
    // Only the absence of a start is required; which command comes last is left open.
    EXPECT_NE(calls().back(), "sc|start|orlimo-quorvin") << key;
    std::filesystem::remove(bin / ("status-" + std::string(key)));
  }
}

TEST_F(ServiceTest, WindowsUninstallNeedsTheDeleteStep) {
  set_platform_for_testing("win32");
  // A stop that fails, as for a service that is not running, must not prevent the delete; only the
  // status of the delete decides the result.
  status("sc-stop", 1062);
  EXPECT_TRUE(uninstall_service());
  status("sc-delete", 1060);
  EXPECT_FALSE(uninstall_service());
  EXPECT_TRUE(logs.contains("quorvin.service ERROR: Failed to uninstall Windows service: "));
  EXPECT_EQ(calls().back(), "sc|delete|orlimo-quorvin");
}

// The install command's closing lines on macOS and Windows: the whole command runs in a network
// namespace of its own (registration fails there at once), with standard input and output
// redirected to memory.
TEST_F(ServiceTest, InstallCommandEndsWithThePlatformsLines) {
  test_support::TempDataDir data;
  spit(data.path() / "config.json", R"({"device_id": "dev-1", "api_url": "https://127.0.0.1:1"})");
  // The command's lines from "Installing" on, and its exit status.
  const auto install = [&](const std::string& platform) {
    test_support::TestNetwork network;
    network.addresses = {};
    const auto result = test_support::run_isolated(network, [&] {
      set_platform_for_testing(platform);
      std::istringstream input(std::string(7, '\n'));  // Enter everywhere, then end of input
      std::ostringstream output;
      auto* old_in = std::cin.rdbuf(input.rdbuf());
      auto* old_out = std::cout.rdbuf(output.rdbuf());
      const int status = cmd_install();
      // The local buffers end with this lambda, so the old ones must be put back first, or
      // std::cin and std::cout would point at destroyed objects.
      std::cin.rdbuf(old_in);
      std::cout.rdbuf(old_out);
      return Json::array({output.str(), status});
    });
    // Where the isolated run is not possible, the reason becomes the returned text, so the
    // comparisons below fail and show it instead of passing unnoticed.
    if (result.skipped) return std::string("skipped: ") + *result.skipped;
    const std::string out = result.value[0].get<std::string>();
    // Drops the prompts and registration output before the service step. If that heading was never
    // printed, find gives npos and substr throws, which fails the test.
    return out.substr(out.find("  Installing as system service...")) + "\n[status " +
           std::to_string(result.value[1].get<int>()) + "]";
  };

  EXPECT_EQ(install("darwin"),
            "  Installing as system service...\n"
            "  ✓ Service installed and started\n\n"
            "  Quorvin Agent is now running as a background service.\n"
            "  View logs: tail -f /Library/Logs/Orlimo/quorvin-error.log\n"
            "\n[status 0]");
  EXPECT_TRUE(std::filesystem::exists(plist()));

  // Windows: the pause at the end is left at once when input is already at its end.
  EXPECT_EQ(install("win32"),
            "  Installing as system service...\n"
            "  ✓ Service installed and started\n\n"
            "  Quorvin Agent is now running as a background service.\n"
            "  Manage: services.msc → Orlimo Quorvin Agent\n"
            "\n  Press Enter to close this window...\n[status 0]");
  status("sc-start", 5);
  EXPECT_EQ(install("win32"),
            "  Installing as system service...\n"
            "  ✗ Service installed but it did not start\n"
            "  Its log: " +
                (data.path() / "logs" / "quorvin.log").string() +
                "\n"
                "  Mend the cause, then start it: sc start orlimo-quorvin\n"
                "\n  Press Enter to close this window...\n[status 1]");
  EXPECT_EQ(calls().back(), "sc|start|orlimo-quorvin") << "nothing removed after it";
  status("sc-create", 1);
  // The start status 5 is still stored but is not reached, because creation fails first. The
  // command then exits with 0, unlike the service that was installed but did not start, which
  // gives 1.
  EXPECT_EQ(install("win32"),
            "  Installing as system service...\n"
            "  ✗ Service installation failed\n"
            "  You can run the agent manually: quorvin run\n"
            "\n  Press Enter to close this window...\n[status 0]");
}

}  // namespace
}  // namespace quorvin
