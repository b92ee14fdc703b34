// Installation as a systemd service: the unit written from the shipped one, the systemctl calls
// through a fake systemctl first on PATH, and the unit checked by systemd-analyze.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quorvin/common/errors.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/service/service.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using test_support::slurp;
using test_support::spit;

// Appends "systemctl|arg|arg" to calls.log and exits with the status stored in
// status-<first argument>, or 0.
const char* const kFakeSystemctl = R"SH(#!/bin/sh
dir=$(dirname "$0")
line=systemctl
for a in "$@"; do line="$line|$a"; done
printf '%s\n' "$line" >> "$dir/calls.log"
[ -f "$dir/status-$1" ] && exit "$(cat "$dir/status-$1")"
exit 0
)SH";

// Tests compare these lists with the recorded calls exactly, so order and count matter as well as
// content. The failure tests also use parts of the list: the first entry alone when the reload
// fails, and all but the last when enabling fails.
const std::vector<std::string> kInstallCalls = {"systemctl|daemon-reload",
                                                "systemctl|enable|orlimo-quorvin",
                                                "systemctl|restart|orlimo-quorvin"};
const std::vector<std::string> kUninstallCalls = {"systemctl|disable|--now|orlimo-quorvin",
                                                  "systemctl|daemon-reload"};

// The shipped unit as `quorvin install` should write it for `exec_start`.
std::string shipped_unit_with(const std::string& exec_start) {
  // Starting from the shipped file keeps the comparison complete: a line that the installer drops,
  // adds or alters anywhere but in ExecStart makes the two texts differ.
  std::string text = slurp(QUORVIN_SHIPPED_UNIT);
  const std::string shipped = "ExecStart=/usr/local/bin/quorvin run\n";
  const auto at = text.find(shipped);
  // A function that returns a value can't use ASSERT, so a missing line is recorded here and the
  // text goes back unchanged.
  EXPECT_NE(at, std::string::npos) << "the shipped unit's ExecStart line changed";
  if (at != std::string::npos) text.replace(at, shipped.size(), exec_start + "\n");
  return text;
}

// Matches whole lines only. The newline put before the text lets its first line match too, and the
// ones around `line` keep "ProtectHome=yes" from matching inside "#ProtectHome=yes". A last line
// without a newline at its end is not found.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Keeps each test off the host: `root` stands in for the file system root, and `bin` holds the
// fake systemctl with its log and status files. The overrides and PATH belong to the whole
// process, so whatever SetUp or a test changes there has to be undone in TearDown, or it would
// leak into the next test.
class SystemdTest : public ::testing::Test {
 protected:
  test_support::TempDir bin;
  test_support::TempDir root;
  test_support::LogCapture logs{"INFO"};
  // Read while the fixture is constructed, before SetUp puts `bin` in front, so TearDown restores
  // the real value.
  std::string old_path = std::getenv("PATH");

  void SetUp() override {
    spit(bin / "systemctl", kFakeSystemctl);
    // Without the execute bit the PATH search would pass over the fake and could reach the host's
    // own systemctl.
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
    set_service_root_for_testing(root.path());
    set_platform_for_testing("linux");
    set_executable_path_for_testing("/opt/quorvin/quorvin");
    // This folder exists on a host that was booted with systemd. A test that wants a Linux without
    // systemd removes it again.
    fs::create_directories(root / "run/systemd/system");
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    set_service_root_for_testing({});
    set_platform_for_testing(std::nullopt);
    set_executable_path_for_testing(std::nullopt);
    // Only one test sets a hook, but clearing it here also covers a test that ends early.
    set_file_fault_hook_for_testing(nullptr);
  }

  // The fake looks only at its first argument, so status("disable", 1) also applies to `systemctl
  // disable --now orlimo-quorvin`. The setting lasts until its file is removed or overwritten.
  void status(const std::string& command, int code) {
    spit(bin / ("status-" + command), std::to_string(code));
  }
  // Returns the calls made since the last time it was asked: reading deletes the log, so a test
  // can check one step after another. No log means that systemctl was not run, which gives an
  // empty list.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    if (!fs::exists(bin / "calls.log")) return out;
    const std::string text = slurp(bin / "calls.log");
    size_t start = 0;
    // Each pass takes the text up to the next newline and moves one past it. For "a\nb\n" it cuts
    // at 1 and 3, then searches from 4, finds nothing and ends, leaving no empty entry behind.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    fs::remove(bin / "calls.log");
    return out;
  }
  fs::path unit() const { return root / "etc/systemd/system/orlimo-quorvin.service"; }
};

TEST_F(SystemdTest, InstallWritesTheShippedUnitThenReloadsEnablesAndStarts) {
  ASSERT_TRUE(install_service());
  const std::string written = slurp(unit());
  // The path is quoted even though nothing in this one needs it.
  EXPECT_EQ(written, shipped_unit_with("ExecStart=\"/opt/quorvin/quorvin\" run"));
  EXPECT_EQ(test_support::file_mode(unit()), 0644u);
  EXPECT_EQ(calls(), kInstallCalls);
  EXPECT_TRUE(
      logs.has("quorvin.service INFO: systemd service installed and started: orlimo-quorvin"));

  // What the service needs from the unit: restarts after every exit (85 hands over to the
  // update), hardening, and nothing that makes the executable or /etc read-only.
  for (const char* line :
       {"Restart=always", "NoNewPrivileges=yes", "ProtectHome=yes", "PrivateTmp=yes",
        "ProtectKernelModules=yes", "WantedBy=multi-user.target"}) {
    EXPECT_TRUE(has_line(written, line)) << line;
  }
  // The leading newline ties the match to the start of a line, so a setting such as DynamicUser=
  // would not count as User=.
  for (const char* setting : {"\nProtectSystem=", "\nReadOnlyPaths=", "\nUser="}) {
    EXPECT_EQ(written.find(setting), std::string::npos) << setting;
  }

  // Uninstall: stop and disable, delete, reload.
  ASSERT_TRUE(uninstall_service());
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(calls(), kUninstallCalls);
  EXPECT_TRUE(logs.has("quorvin.service INFO: systemd service uninstalled: orlimo-quorvin"));
}

TEST_F(SystemdTest, WithoutSystemdLinuxStaysUnsupported) {
  fs::remove(root / "run/systemd/system");
  EXPECT_FALSE(install_service());
  EXPECT_FALSE(uninstall_service());
  EXPECT_TRUE(logs.has("quorvin.service ERROR: Service installation not supported on linux"));
  EXPECT_TRUE(calls().empty());
  // Refusing has to come before any folder is created, not just before the unit is written.
  EXPECT_FALSE(fs::exists(root / "etc"));
}

// systemd expands % specifiers in ExecStart, so each % is doubled: /opt/100%/%n becomes
// "/opt/100%%/%%n", where a single %n would turn into the unit's name. A space needs only the
// quotes, and $ and UTF-8 letters stay as they are.
TEST_F(SystemdTest, ExecutablePathsAreQuotedForSystemd) {
  struct Case {
    const char* path;
    const char* exec_start;
    // False where ProtectHome would hide the executable, as below /root and /home. The comparison
    // is by whole folder names, so /homework keeps the setting. `private_tmp` does the same for
    // /var/tmp.
    bool protect_home;
    bool private_tmp;
  };
  const Case cases[] = {
      {"/opt/Orlimo Agent/quorvin", R"(ExecStart="/opt/Orlimo Agent/quorvin" run)", true, true},
      {"/opt/100%/%n", R"(ExecStart="/opt/100%%/%%n" run)", true, true},
      {"/opt/$HOME/${X}/quorvin", R"(ExecStart="/opt/$HOME/${X}/quorvin" run)", true, true},
      {"/opt/café/quorvin", R"(ExecStart="/opt/café/quorvin" run)", true, true},
      // A folder that a hardening setting hides would keep the service from starting.
      {"/root/quorvin", R"(ExecStart="/root/quorvin" run)", false, true},
      {"/home/ann/bin/quorvin", R"(ExecStart="/home/ann/bin/quorvin" run)", false, true},
      {"/homework/quorvin", R"(ExecStart="/homework/quorvin" run)", true, true},
      {"/var/tmp/q/quorvin", R"(ExecStart="/var/tmp/q/quorvin" run)", true, false},
  };
  for (const auto& c : cases) {
    const std::string text = systemd_unit(c.path);
    EXPECT_TRUE(has_line(text, c.exec_start)) << c.path << "\n" << text;
    EXPECT_EQ(has_line(text, "ProtectHome=yes"), c.protect_home) << c.path;
    EXPECT_EQ(has_line(text, "PrivateTmp=yes"), c.private_tmp) << c.path;
    // Dropping one setting for the sake of the path must leave the rest of the hardening in place.
    EXPECT_TRUE(has_line(text, "NoNewPrivileges=yes")) << c.path;
  }
}

// Covers a relative path, both kinds of quote, a backslash, control characters and a byte that is
// not valid UTF-8. The generator throws, while the installer turns the same error into a log line
// and a false result.
TEST_F(SystemdTest, PathsSystemdCannotRunAreRefusedBeforeAnythingIsWritten) {
  for (const char* path : {"quorvin", "/opt/a\"b/quorvin", "/opt/it's/quorvin", "/opt/a\\b/quorvin",
                           "/opt/a\nb/quorvin", "/opt/a\tb/quorvin", "/opt/\xff/quorvin"}) {
    EXPECT_THROW(systemd_unit(path), ValueError) << path;
    set_executable_path_for_testing(path);
    EXPECT_FALSE(install_service()) << path;
  }
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(
      logs.contains("quorvin.service ERROR: Failed to install systemd service: systemd "
                    "cannot start the executable '/opt/a\"b/quorvin'"));
}

TEST_F(SystemdTest, AFailedCallFailsTheInstallAndStopsThere) {
  status("daemon-reload", 1);
  EXPECT_FALSE(install_service());
  // The list stops at the reload, so neither enable nor restart was tried after it failed.
  EXPECT_EQ(calls(), std::vector<std::string>{kInstallCalls[0]});
  EXPECT_TRUE(fs::exists(unit())) << "nothing is rolled back";
  EXPECT_TRUE(
      logs.has("quorvin.service ERROR: Failed to install systemd service: command "
               "['systemctl', 'daemon-reload'] exited with status 1"));

  // With the reload working again, the second install gets one call further. The log was emptied
  // by the check above, so it holds only this attempt: reload and enable, without the restart.
  fs::remove(bin / "status-daemon-reload");
  status("enable", 4);
  EXPECT_FALSE(install_service());
  EXPECT_EQ(calls(), std::vector<std::string>(kInstallCalls.begin(), kInstallCalls.end() - 1));
  EXPECT_TRUE(logs.contains("['systemctl', 'enable', 'orlimo-quorvin'] exited with status 4"));

  // No systemctl at all.
  ::setenv("PATH", root.path().c_str(), 1);
  // PATH now names only `root`, which holds no systemctl, so a program that can't be found must
  // also end in false rather than an exception.
  EXPECT_FALSE(install_service());
}

TEST_F(SystemdTest, AnInterruptedWriteLeavesTheOldUnitAndCallsNothing) {
  spit(unit(), "old unit\n");
  // The error comes at the step that would put the new file in place, the last moment at which the
  // old unit is still whole.
  set_file_fault_hook_for_testing([](std::string_view step, const fs::path&) {
    if (step == "rename") throw FileSystemError("injected", 5);
  });
  EXPECT_FALSE(install_service());
  EXPECT_EQ(slurp(unit()), "old unit\n");
  // One entry means that the old unit is alone in its folder, with no temporary file left beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(unit().parent_path()), {}), 1);
  EXPECT_TRUE(calls().empty());
}

TEST_F(SystemdTest, UninstallNeedsTheDisableOnlyWhileTheUnitIsThere) {
  ASSERT_TRUE(install_service());
  // Throws away the calls of the install, so that the next check sees only those of the uninstall.
  calls();
  status("disable", 1);
  EXPECT_FALSE(uninstall_service());
  EXPECT_TRUE(fs::exists(unit())) << "a service that did not stop keeps its unit";
  EXPECT_EQ(calls(), std::vector<std::string>{kUninstallCalls[0]});
  EXPECT_TRUE(
      logs.contains("quorvin.service ERROR: Failed to uninstall systemd service: command "
                    "['systemctl', 'disable', '--now', 'orlimo-quorvin'] exited with "
                    "status 1"));

  // The disable call is still set to fail. With the unit gone its failure no longer counts, yet
  // both calls are made.
  fs::remove(unit());
  EXPECT_TRUE(uninstall_service()) << "nothing installed is fine";
  EXPECT_EQ(calls(), kUninstallCalls);

  // A failed reload is an error even when there was no unit to delete.
  status("daemon-reload", 1);
  EXPECT_FALSE(uninstall_service());
}

// systemd's own reading of the written unit: the executable path must come out whole, so the
// unit names a real file in a folder with a space, a % and a $.
TEST_F(SystemdTest, SystemdAnalyzeAcceptsTheWrittenUnit) {
  if (!find_program("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  test_support::TempDir place;
  const fs::path exe = place / "Orlimo 100% $agent/quorvin";
  fs::create_directories(exe.parent_path());
  // The check looks at the file itself, so it has to exist and be executable.
  spit(exe, "#!/bin/sh\nexit 0\n");
  fs::permissions(exe, fs::perms::owner_all);
  set_executable_path_for_testing(exe);
  ASSERT_TRUE(install_service());

  // verify takes the unit's name from the file name; a copy outside the sandboxed root keeps
  // systemd-analyze from looking for dependencies there.
  const fs::path copy = place / "orlimo-quorvin.service";
  fs::copy_file(unit(), copy);
  const auto result = test_support::run_process({"systemd-analyze", "verify", copy.string()});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // A warning can leave the exit status at 0, so the error output must be empty as well.
  EXPECT_EQ(result.err, "");

  // The check has teeth: the same unit naming a file that is not there is refused.
  fs::remove(exe);
  const auto missing = test_support::run_process({"systemd-analyze", "verify", copy.string()});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("is not executable"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace quorvin
