/*
 * Exercises the replacement of the installed executable by a staged file, on real files in a
 * temporary folder. swap_binary is tested first: it backs up the current executable, sets the
 * staged file's mode and renames it into place, and a fault hook called at each named step lets a
 * test look at the disk or make that step fail. resume_pending_update is tested on top of it: it
 * takes the pending record from the configuration, checks the staged file against it, swaps and
 * clears the record. The hook and the executable path are process-wide overrides, so the shared
 * fixture resets them after each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "quorvin/common/errors.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/update/swap.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using test_support::file_mode;
using test_support::slurp;
using test_support::spit;

// Equal inode numbers prove that two names are one file, which equal content cannot. Gives 0 when
// the file cannot be examined.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_ino;
}

std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// An install folder with the executable and a stage folder beside it, as on a real host.
class SwapTest : public ::testing::Test {
 protected:
  // Some hooks capture locals of a test by reference, so they must be gone before another test
  // swaps anything.
  void TearDown() override {
    set_swap_fault_hook_for_testing(nullptr);
    set_executable_path_for_testing(std::nullopt);
  }

  // Mode 0700 differs from the 0755 that a swap gives the new file, so a test can tell whose mode
  // it sees.
  void install_old(const std::string& content = "old build") {
    spit(install, content);
    fs::permissions(install, fs::perms(0700));
  }
  void stage(const std::string& content = "new build") {
    spit(staged, content);
    fs::permissions(staged, fs::perms(0600));
  }
  // Makes the named step of the swap fail as an I/O error would.
  void fail_at(std::string step) {
    // The step is captured by value because the hook is called long after fail_at has returned.
    set_swap_fault_hook_for_testing([step](std::string_view at, const fs::path&) {
      if (at == step) throw FileSystemError("[Errno 5] Input/output error", 5);
    });
  }

  test_support::TempDir dir;
  fs::path install = dir / "bin" / "quorvin";
  fs::path backup = dir / "bin" / "quorvin.bak";
  fs::path staged = dir / "updates" / "pending" / "quorvin-linux-x86_64";
};

TEST_F(SwapTest, ReplacesTheExecutableKeepingItsPathFilledThroughout) {
  install_old();
  stage();
  const ino_t previous = inode_of(install);
  // At the moment the staged file is renamed in, the executable is still in its place and the
  // backup already holds the same file.
  bool checked = false;
  // The hook runs before its step takes effect, so at "install" the old file is still seen. The
  // equal inode shows that the backup is a second link and not a copy. The staged file already has
  // 0755, so the executable's path never holds a file that cannot be run.
  set_swap_fault_hook_for_testing([&](std::string_view step, const fs::path&) {
    if (step != "install") return;
    checked = true;
    EXPECT_EQ(slurp(install), "old build");
    EXPECT_EQ(inode_of(backup), previous);
    EXPECT_EQ(file_mode(staged), 0755u);
  });

  swap_binary(staged, install);

  // Without this, a hook that was never called would let the checks inside it pass unseen.
  EXPECT_TRUE(checked);
  EXPECT_EQ(slurp(install), "new build");
  EXPECT_EQ(file_mode(install), 0755u);
  EXPECT_EQ(slurp(backup), "old build");
  // The backup keeps 0700, since the new mode was set on the staged file and not on the old one.
  EXPECT_EQ(file_mode(backup), 0700u);
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(SwapTest, AStaleBackupIsReplacedByTheCurrentExecutable) {
  install_old("current");
  // A hard link cannot be made over an existing name, so the older backup has to give way first.
  spit(backup, "older");
  stage();
  swap_binary(staged, install);
  EXPECT_EQ(slurp(backup), "current");
  EXPECT_EQ(slurp(install), "new build");
}

TEST_F(SwapTest, WithoutLinksTheBackupIsACopy) {
  install_old();
  stage();
  // The file system refuses a second link, as FAT does.
  set_swap_fault_hook_for_testing([](std::string_view step, const fs::path&) {
    if (step == "link") throw FileSystemError("[Errno 1] Operation not permitted", EPERM);
  });
  // A failed "link" step is not fatal: the backup is made by copying instead, and the copy must
  // take over the content and the mode 0700.
  swap_binary(staged, install);
  EXPECT_EQ(slurp(backup), "old build");
  EXPECT_EQ(file_mode(backup), 0700u);
  EXPECT_EQ(slurp(install), "new build");
  // No temporary file is left beside them.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(install.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"quorvin", "quorvin.bak"}));
}

TEST_F(SwapTest, AMissingStagedFileChangesNothing) {
  install_old();
  spit(backup, "older");
  // The first call checks the type of the error and the second its text. The older backup must
  // survive both, so the staged file is looked for before the backup is touched.
  EXPECT_THROW(swap_binary(staged, install), FileNotFoundError);
  EXPECT_EQ(message_of([&] { swap_binary(staged, install); }),
            "Staged update not found: " + staged.string());
  // A folder is not a staged file either.
  fs::create_directories(staged);
  EXPECT_EQ(message_of([&] { swap_binary(staged, install); }),
            "Staged update not found: " + staged.string());
  EXPECT_EQ(slurp(install), "old build");
  EXPECT_EQ(slurp(backup), "older");
}

TEST_F(SwapTest, AFailingMoveLeavesThePreviousExecutableInPlace) {
  install_old();
  stage();
  // The backup is made before either step, so it exists even when "mode" fails. Each step runs
  // twice, and the second run shows that a failed swap can be repeated over the backup it left.
  // The staged file stays for another try.
  for (const char* step : {"mode", "install"}) {
    fail_at(step);
    EXPECT_EQ(
        message_of([&] { swap_binary(staged, install); }),
        "Failed to install new binary to " + install.string() + ": [Errno 5] Input/output error")
        << step;
    EXPECT_THROW(swap_binary(staged, install), RuntimeError) << step;
    EXPECT_EQ(slurp(install), "old build") << step;
    EXPECT_EQ(file_mode(install), 0700u) << step;
    EXPECT_EQ(slurp(backup), "old build") << step;
    EXPECT_EQ(slurp(staged), "new build") << step;
  }
}

TEST_F(SwapTest, AMoveAcrossFileSystemsFailsAndKeepsThePreviousExecutable) {
  // A staged file in shared memory cannot be renamed onto the disk holding the executable.
  struct stat shm {
  }, tmp{};
  // Both folders on one device would let the rename succeed and leave nothing to test.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // mkdtemp writes the real name over the X characters, so this must be a writable array.
  char pattern[] = "/dev/shm/quorvin-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // The deleter removes the folder and frees no memory, since the array is a local. It also runs
  // when a later assertion ends the test early.
  const std::unique_ptr<char, void (*)(char*)> cleanup(pattern, [](char* path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  });
  const fs::path far_staged = fs::path(pattern) / "quorvin-linux-x86_64";
  spit(far_staged, "new build");
  install_old();

  // Error 18 is EXDEV on Linux. The swap does not fall back to copying, which could leave a
  // half-written executable at the path; it stops with the backup already made.
  EXPECT_EQ(message_of([&] { swap_binary(far_staged, install); }),
            "Failed to install new binary to " + install.string() +
                ": [Errno 18] Invalid cross-device link: '" + far_staged.string() + "' -> '" +
                install.string() + "'");
  EXPECT_EQ(slurp(install), "old build");
  EXPECT_EQ(slurp(backup), "old build");
  EXPECT_TRUE(fs::exists(far_staged));
}

TEST_F(SwapTest, AFailingBackupLeavesTheExecutableUntouched) {
  install_old();
  stage();
  // Unlike a refused link, a failed "backup" step ends the swap before anything is renamed in.
  fail_at("backup");
  EXPECT_EQ(message_of([&] { swap_binary(staged, install); }),
            "Failed to back up " + install.string() + ": [Errno 5] Input/output error");
  EXPECT_EQ(slurp(install), "old build");
  EXPECT_EQ(slurp(staged), "new build");
}

TEST_F(SwapTest, WithNoExecutableYetTheStagedFileIsMovedInWithoutBackup) {
  stage();
  swap_binary(staged, install);  // creates the missing folder too
  EXPECT_EQ(slurp(install), "new build");
  EXPECT_EQ(file_mode(install), 0755u);
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(SwapTest, WithNoExecutableAFailedMoveBringsBackAnEarlierBackup) {
  spit(backup, "earlier");
  stage();
  // With no executable in place, the failed move would leave the path empty, so the earlier backup
  // is renamed back to it and is gone from its own name.
  fail_at("install");
  EXPECT_THROW(swap_binary(staged, install), RuntimeError);
  EXPECT_EQ(slurp(install), "earlier");
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(SwapTest, AFolderThatCannotBeMadeIsAFileSystemError) {
  stage();
  // A regular file named "bin" makes it impossible to create "bin/sub".
  spit(dir / "bin", "a file where the folder belongs");
  EXPECT_THROW(swap_binary(staged, dir / "bin" / "sub" / "quorvin"), FileSystemError);
  EXPECT_EQ(slurp(staged), "new build");
}

TEST(ExecutablePath, IsThisProgramsOwnFile) {
  const std::string path = get_executable_path();
  EXPECT_TRUE(fs::path(path).is_absolute());
  EXPECT_EQ(fs::path(path), fs::canonical("/proc/self/exe"));
  // Ties the test to the name of its own binary, so renaming that binary means changing this line.
  EXPECT_EQ(fs::path(path).filename(), "test_update");
}

// resume_pending_update with a temporary data folder and executable.
class ResumeTest : public SwapTest {
 protected:
  // Makes resume_pending_update replace the file in the temporary folder instead of the running
  // test program.
  void SetUp() override { set_executable_path_for_testing(install); }

  // The record staging wrote for the file stage() makes.
  Json record(const char* version = "0.3.0") {
    // A null version leaves the member out. The digest and the size of 9 bytes belong to the text
    // "new build", so a test that stages other content gets a mismatch unless it edits the record.
    Json map = Json::object();
    if (version) map["version"] = version;
    map["artifact_path"] = staged.string();
    map["staged_at"] = "2026-01-02T03:04:05Z";
    map["sha256"] = kNewBuildSha256;
    map["size_bytes"] = 9;
    return map;
  }

  static constexpr const char* kNewBuildSha256 =
      "9893f46b04f2b89047dac4860978f401114b41f20aedf9abac1a7bb218496321";
  // The record as config.json holds it now.
  Json saved_record() { return parse_json(slurp(config_file()))["pending_update"]; }

  test_support::TempDataDir data;
  // Capturing from DEBUG up makes the checks for exact or empty log output cover the lowest level
  // too.
  test_support::LogCapture log{"DEBUG"};
  QuorvinConfig config;
};

TEST_F(ResumeTest, SwapsLogsClearsTheRecordAndGivesTheVersion) {
  install_old();
  stage();
  config.pending_update = record();
  EXPECT_EQ(resume_pending_update(config), "0.3.0");
  EXPECT_TRUE(config.pending_update.is_null());
  EXPECT_TRUE(saved_record().is_null());
  EXPECT_EQ(slurp(install), "new build");
  EXPECT_EQ(slurp(backup), "old build");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "quorvin.service INFO: Applying pending update 0.3.0 (staged at " +
                                 staged.string() + ")",
                             "quorvin.service INFO: Pending update 0.3.0 applied"}));
}

TEST_F(ResumeTest, NothingPendingDoesNothing) {
  // Null, an empty object and false all count as nothing pending, and the configuration is not
  // even saved.
  for (const Json& empty : {Json(nullptr), Json::object(), Json(false)}) {
    config.pending_update = empty;
    EXPECT_EQ(resume_pending_update(config), std::nullopt);
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(ResumeTest, AMissingStagedFileFailsOnceAndClearsTheRecord) {
  install_old();
  config.pending_update = record();
  EXPECT_EQ(message_of([&] { resume_pending_update(config); }),
            "swap failed: Staged update not found: " + staged.string());
  // The record is cleared in memory and on disk although the swap failed, so a broken update is
  // not tried again at each start.
  EXPECT_TRUE(config.pending_update.is_null());
  EXPECT_TRUE(saved_record().is_null());
  EXPECT_EQ(slurp(install), "old build");
  EXPECT_FALSE(log.contains("applied"));
  // The next start has nothing to do.
  EXPECT_EQ(resume_pending_update(config), std::nullopt);
}

TEST_F(ResumeTest, AFailingMoveIsReportedWithThePreviousExecutableInPlace) {
  install_old();
  stage();
  config.pending_update = record();
  fail_at("install");
  try {
    resume_pending_update(config);
    FAIL() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "swap failed: Failed to install new binary to " +
                                             install.string() + ": [Errno 5] Input/output error");
  }
  EXPECT_TRUE(saved_record().is_null());
  EXPECT_EQ(slurp(install), "old build");
}

// The staged file is read again at the swap: one changed since staging (same size or not), or
// a record whose figures are unusable, is refused before anything is renamed, and the file
// goes with the record.
TEST_F(ResumeTest, AStagedFileThatDiffersFromTheRecordIsRefusedWithNothingRenamed) {
  struct Case {
    const char* what;
    std::string content;
    std::function<void(Json&)> edit;
    std::string reason;
  };
  // The end of the digest message, used after the loop.
  const std::string expected = std::string(", expected ") + kNewBuildSha256;
  // "NEW build" has the same 9 bytes in length, so only the digest can catch it. The digest in
  // capitals has the right value but is refused as unusable. One figure without the other is
  // refused as well, unlike a record that lacks both.
  const std::vector<Case> cases = {
      {"same size, other bytes", "NEW build", nullptr, "has SHA-256 "},
      {"longer", "new build!", nullptr, "is 10 bytes, expected 9"},
      {"digest in capitals", "new build",
       [](Json& r) {
         r["sha256"] = "9893F46B04F2B89047DAC4860978F401114B41F20AEDF9ABAC1A7BB218496321";
       },
       "size_bytes or sha256 is missing or unusable"},
      {"size without digest", "new build", [](Json& r) { r.erase("sha256"); },
       "size_bytes or sha256 is missing or unusable"},
      {"negative size", "new build", [](Json& r) { r["size_bytes"] = -9; },
       "size_bytes or sha256 is missing or unusable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install_old();
    // The previous round's state is cleared so that a backup found below could only come from this
    // one.
    fs::remove(backup);
    stage(c.content);
    Json pending = record();
    if (c.edit) c.edit(pending);
    config.pending_update = pending;
    bool renamed = false;
    // The flag is set by whichever step comes first, so it stays false only if the swap never
    // began.
    set_swap_fault_hook_for_testing([&](std::string_view, const fs::path&) { renamed = true; });
    try {
      resume_pending_update(config);
      ADD_FAILURE() << "no error";
    } catch (const StagedUpdateMismatchError& error) {
      EXPECT_THAT(error.what(), ::testing::StartsWith("verify failed: "));
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.reason));
    }
    EXPECT_FALSE(renamed);
    EXPECT_EQ(slurp(install), "old build");
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(saved_record().is_null());
  }
  // The log spans all rows; this line comes from the first one and names the digest of "NEW
  // build".
  EXPECT_TRUE(
      log.has("quorvin.service ERROR: Pending update 0.3.0 refused: verify failed: "
              "staged file " +
              staged.string() + " has SHA-256 " +
              "cefff21137ec196cd24499dc649331ceaf4eef28149ab7fd908509a1ba9bbf3e" + expected));
}

// A record from an older version holds no size or digest: it is swapped as before.
TEST_F(ResumeTest, ARecordWithoutSizeOrDigestIsSwappedWithAWarning) {
  install_old();
  // The content does not match the digest in record(), so its arrival shows that nothing was
  // compared.
  stage("other build");
  Json pending = record();
  pending.erase("sha256");
  pending.erase("size_bytes");
  config.pending_update = pending;
  EXPECT_EQ(resume_pending_update(config), "0.3.0");
  EXPECT_EQ(slurp(install), "other build");
  EXPECT_TRUE(
      log.has("quorvin.service WARNING: Pending update 0.3.0 has no recorded size and "
              "SHA-256 (staged by an older version): swapping it unchecked"));
}

TEST_F(ResumeTest, ARecordWithoutVersionUsesUnknown) {
  stage();
  // With no executable installed, this also takes the path without a backup.
  config.pending_update = record(nullptr);
  EXPECT_EQ(resume_pending_update(config), "unknown");
  EXPECT_TRUE(log.has("quorvin.service INFO: Applying pending update unknown (staged at " +
                      staged.string() + ")"));
  EXPECT_TRUE(log.has("quorvin.service INFO: Pending update unknown applied"));
}

TEST_F(ResumeTest, ARecordWithoutAUsableArtifactPathIsClearedWithAFailure) {
  install_old();
  // Text and an array are not empty, so they count as broken records and not as nothing pending.
  for (const Json& bad : {parse_json(R"({"version": "0.3.0"})"),
                          parse_json(R"({"version": "0.3.0", "artifact_path": 7})"),
                          parse_json(R"({"artifact_path": ""})"), Json("text"), Json::array({1})}) {
    config.pending_update = bad;
    EXPECT_EQ(message_of([&] { resume_pending_update(config); }),
              "swap failed: Pending update record has no usable artifact_path")
        << bad.dump();
    EXPECT_TRUE(saved_record().is_null()) << bad.dump();
  }
  EXPECT_EQ(slurp(install), "old build");
  // The record is rejected before the "Applying" line would be logged.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace quorvin
