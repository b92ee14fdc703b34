// The start's update steps: the swap that records a trial, the trial's start count and bound,
// the rollback (also when a crash cut it short), and what the previous version reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvin/common/errors.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/update/swap.hpp"
#include "quorvin/update/trial.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::slurp;
using test_support::spit;

constexpr std::int64_t kNow = 1'800'000'000;

class TrialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install.parent_path());
    spit(install, "old build");
    set_executable_path_for_testing(install);
    config.device_id = "dev-1";
  }
  void TearDown() override {
    set_swap_fault_hook_for_testing(nullptr);
    set_executable_path_for_testing(std::nullopt);
  }

  // The state right after a swap of 0.3.0 over 0.2.1 made at `swapped_at`.
  void swapped(std::int64_t starts = 0, std::int64_t swapped_at = kNow) {
    spit(install, "new build");
    spit(backup, "old build");
    write_record({{"version", "0.3.0"},
                  {"previous_version", "0.2.1"},
                  {"swapped_at", swapped_at},
                  {"starts", starts},
                  {"state", "trial"}});
  }
  void write_record(const Json& record) {
    fs::create_directories(data_dir());
    spit(record_path(), record.dump());
  }
  fs::path record_path() const { return data_dir() / "update_trial.json"; }
  Json record() const { return parse_json(slurp(record_path())); }
  UpdateStart start(const std::string& running, std::int64_t now = kNow) {
    return begin_update_start(config, running, 600s, now);
  }

  test_support::TempDataDir data;
  test_support::TempDir dir;
  fs::path install = dir / "bin" / "quorvin";
  fs::path backup = dir / "bin" / "quorvin.bak";
  QuorvinConfig config;
  test_support::LogCapture logs{"DEBUG"};
};

TEST_F(TrialTest, TheSwapRecordsTheTrialBeforeTheExecutableChanges) {
  const fs::path staged = dir / "staged";
  spit(staged, "new build");
  config.pending_update =
      Json::object({{"version", "0.3.0"}, {"artifact_path", staged.string()}, {"staged_at", "t"}});
  set_swap_fault_hook_for_testing([&](std::string_view step, const fs::path&) {
    if (step != "install") return;
    const Json trial = record();
    EXPECT_EQ(trial["version"], "0.3.0");
    EXPECT_EQ(trial["previous_version"], "0.2.1");
    EXPECT_EQ(trial["starts"], 0);
    EXPECT_EQ(trial["swapped_at"], kNow);
  });
  const UpdateStart outcome = start("0.2.1");
  EXPECT_TRUE(outcome.hand_over);
  EXPECT_FALSE(outcome.applied || outcome.swap_failure || outcome.health_failure);
  EXPECT_EQ(slurp(install), "new build");
  EXPECT_EQ(slurp(backup), "old build");
  EXPECT_TRUE(config.pending_update.is_null());
  EXPECT_EQ(record()["state"], "trial");
}

TEST_F(TrialTest, AFailedSwapRunsOnAndLeavesNoTrial) {
  config.pending_update = Json::object(
      {{"version", "0.3.0"}, {"artifact_path", (dir / "gone").string()}, {"staged_at", "t"}});
  const UpdateStart outcome = start("0.2.1");
  EXPECT_FALSE(outcome.hand_over);
  ASSERT_TRUE(outcome.swap_failure);
  EXPECT_EQ(outcome.swap_failure->rfind("swap failed: Staged update not found: ", 0), 0u);
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_EQ(slurp(install), "old build");
}

// Starts one to three report the swap and run on trial; the fourth rolls back.
TEST_F(TrialTest, TheFourthStartWithoutAConnectionRollsBack) {
  swapped();
  for (int n = 1; n <= TRIAL_MAX_STARTS; ++n) {
    SCOPED_TRACE(n);
    const UpdateStart outcome = start("0.3.0", kNow + 10 * n);
    EXPECT_FALSE(outcome.hand_over);
    EXPECT_EQ(outcome.applied.value_or(""), "0.3.0");
    EXPECT_EQ(outcome.trial_left.value_or(0), 600 - 10 * n);
    EXPECT_EQ(record()["starts"], n);
    EXPECT_EQ(slurp(install), "new build");
  }
  const UpdateStart outcome = start("0.3.0", kNow + 40);
  EXPECT_TRUE(outcome.hand_over);
  EXPECT_FALSE(outcome.applied);
  EXPECT_EQ(slurp(install), "old build");
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(record()["state"], "rollback");
  EXPECT_EQ(record()["reason"],
            "version 0.3.0 started 4 times without connecting to the broker; rolled back to 0.2.1");
}

TEST_F(TrialTest, AStartAfterTheBoundRollsBack) {
  swapped(1, kNow - 601);
  EXPECT_TRUE(start("0.3.0").hand_over);
  EXPECT_EQ(slurp(install), "old build");
  EXPECT_EQ(record()["reason"],
            "version 0.3.0 did not connect to the broker within 600 s of its swap; rolled back to "
            "0.2.1");
}

// The previous version reports the rollback once, and remembers the version it rejected until
// another one is swapped in.
TEST_F(TrialTest, ThePreviousVersionReportsTheRollbackOnceAndRemembersTheVersion) {
  swapped(3);
  ASSERT_TRUE(start("0.3.0").hand_over);
  const UpdateStart first = start("0.2.1");
  EXPECT_FALSE(first.hand_over);
  EXPECT_EQ(first.health_failure.value_or(""), record()["reason"].get<std::string>());
  EXPECT_TRUE(is_rejected_version("0.3.0"));
  EXPECT_FALSE(is_rejected_version("0.4.0"));
  // Not yet published: the next start reports it again.
  EXPECT_TRUE(start("0.2.1").health_failure);
  report_rollback();
  EXPECT_FALSE(start("0.2.1").health_failure);
  EXPECT_TRUE(is_rejected_version("0.3.0"));

  // Another version swapped in ends the memory.
  const fs::path staged = dir / "staged";
  spit(staged, "newer build");
  config.pending_update =
      Json::object({{"version", "0.4.0"}, {"artifact_path", staged.string()}, {"staged_at", "t"}});
  EXPECT_TRUE(start("0.2.1").hand_over);
  EXPECT_FALSE(is_rejected_version("0.3.0"));
  EXPECT_EQ(record()["version"], "0.4.0");
}

TEST_F(TrialTest, ARollbackCutShortBeforeTheRenameIsFinishedByTheNextStart) {
  swapped(4);
  Json trial = record();
  trial["state"] = "rollback";
  trial["reason"] = "why";
  write_record(trial);
  EXPECT_TRUE(start("0.3.0").hand_over);
  EXPECT_EQ(slurp(install), "old build");
  EXPECT_EQ(start("0.2.1").health_failure.value_or(""), "why");
}

TEST_F(TrialTest, WithoutABackupTheVersionRunsOnOutOfTrial) {
  swapped(3);
  fs::remove(backup);
  const UpdateStart outcome = start("0.3.0");
  EXPECT_FALSE(outcome.hand_over);
  EXPECT_FALSE(outcome.trial_left);
  EXPECT_EQ(slurp(install), "new build");
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_TRUE(logs.contains("Rollback of 0.3.0 failed: No backup to restore: "));
}

// A crash between the rename and the clearing of the pending record: the new version finds its
// own staged file gone, and that is the swap done, not a failure.
TEST_F(TrialTest, ASwapCutShortAfterTheRenameCountsAsApplied) {
  swapped();
  config.pending_update = Json::object({{"version", "0.3.0"},
                                        {"artifact_path", (dir / "renamed-away").string()},
                                        {"staged_at", "t"}});
  const UpdateStart outcome = start("0.3.0");
  EXPECT_FALSE(outcome.hand_over);
  EXPECT_FALSE(outcome.swap_failure);
  EXPECT_EQ(outcome.applied.value_or(""), "0.3.0");
  EXPECT_TRUE(config.pending_update.is_null());
}

// A version that connected is proven, also while its report awaits the broker's
// acknowledgement: later starts report it again but count nothing and roll nothing back, and it
// is no longer on trial; the acknowledgement then removes the record.
TEST_F(TrialTest, APassedVersionIsReportedAgainButNeverRolledBack) {
  swapped(1);
  pass_trial("0.2.1");  // not the version on trial: nothing changes
  EXPECT_EQ(record()["state"], "trial");
  pass_trial("0.3.0");
  EXPECT_EQ(record()["state"], "passed");
  EXPECT_FALSE(is_on_trial("0.3.0"));
  for (int n = 0; n <= TRIAL_MAX_STARTS; ++n) {
    SCOPED_TRACE(n);
    const UpdateStart outcome = start("0.3.0", kNow + 601 + n);
    EXPECT_FALSE(outcome.hand_over);
    EXPECT_EQ(outcome.applied.value_or(""), "0.3.0");
    EXPECT_FALSE(outcome.trial_left);
  }
  EXPECT_EQ(slurp(install), "new build");
  EXPECT_EQ(record()["starts"], 1);
  end_trial("0.3.0");
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_EQ(slurp(backup), "old build");
}

TEST_F(TrialTest, EndTrialRemovesOnlyTheRunningVersionsTrial) {
  swapped(1);
  end_trial("0.2.1");
  EXPECT_TRUE(fs::exists(record_path()));
  end_trial("0.3.0");
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_EQ(slurp(backup), "old build");  // the backup stays
}

// A staged file that differs from its record fails at "verify": nothing swapped, no trial.
TEST_F(TrialTest, AStagedFileChangedAfterStagingIsAVerifyFailure) {
  const fs::path staged = dir / "staged";
  spit(staged, "tampered");
  config.pending_update = Json::object({{"version", "0.3.0"},
                                        {"artifact_path", staged.string()},
                                        {"staged_at", "t"},
                                        {"sha256", std::string(64, 'a')},
                                        {"size_bytes", 8}});
  const UpdateStart outcome = start("0.2.1");
  EXPECT_FALSE(outcome.hand_over);
  EXPECT_EQ(outcome.swap_failure_stage, "verify");
  EXPECT_THAT(outcome.swap_failure.value_or(""), ::testing::StartsWith("verify failed: "));
  EXPECT_EQ(slurp(install), "old build");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(record_path()));
}

TEST_F(TrialTest, OnlyTheVersionSwappedInIsOnTrial) {
  EXPECT_FALSE(is_on_trial("0.3.0"));
  swapped();
  EXPECT_TRUE(is_on_trial("0.3.0"));
  EXPECT_FALSE(is_on_trial("0.2.1"));
  end_trial("0.3.0");
  EXPECT_FALSE(is_on_trial("0.3.0"));
}

// A version refused at its pre-flight is remembered like a rolled-back one, beside the versions
// already remembered and without taking the place of a rollback still to be reported.
TEST_F(TrialTest, ARefusedVersionIsRememberedAndKeepsAnUnreportedRollback) {
  remember_rejected_version("0.3.0", "failed its pre-flight: exec format error");
  EXPECT_TRUE(is_rejected_version("0.3.0"));
  EXPECT_FALSE(start("0.2.1").health_failure);  // published already, as UPDATE_FAILED

  write_record(
      {{"version", "0.3.0"}, {"state", "rejected"}, {"reason", "why"}, {"reported", false}});
  remember_rejected_version("0.3.1", "failed its pre-flight: wrong version");
  EXPECT_TRUE(is_rejected_version("0.3.0"));
  EXPECT_TRUE(is_rejected_version("0.3.1"));
  EXPECT_EQ(start("0.2.1").health_failure.value_or(""), "why");
  report_rollback();
  remember_rejected_version("0.3.2", "failed its pre-flight: wrong version");
  EXPECT_TRUE(is_rejected_version("0.3.2"));
  EXPECT_TRUE(is_rejected_version("0.3.0"));
  EXPECT_FALSE(start("0.2.1").health_failure);
}

// The swapped-in program cannot be started: its predecessor puts the backup back, and the
// version that then runs reports stage "swap" with the error, once.
TEST_F(TrialTest, ASwappedInProgramThatCannotStartIsRolledBackAtOnce) {
  EXPECT_EQ(recover_failed_start("0.2.1", "x"), FailedStartRecovery::kNone);  // no trial
  swapped();
  // The version on trial itself (a hand-over for its rollback) has nothing to undo.
  EXPECT_EQ(recover_failed_start("0.3.0", "x"), FailedStartRecovery::kNone);
  EXPECT_EQ(record()["state"], "trial");

  const std::string error = "Could not start " + install.string() + ": Exec format error";
  EXPECT_EQ(recover_failed_start("0.2.1", error), FailedStartRecovery::kRestored);
  EXPECT_EQ(slurp(install), "old build");
  const UpdateStart restored = start("0.2.1");
  EXPECT_FALSE(restored.hand_over);
  EXPECT_EQ(restored.rollback_stage, "swap");
  EXPECT_EQ(restored.health_failure.value_or(""),
            "version 0.3.0 could not be started: " + error + "; rolled back to 0.2.1");
  EXPECT_TRUE(is_rejected_version("0.3.0"));
  report_rollback();
  EXPECT_FALSE(start("0.2.1").health_failure);
}

TEST_F(TrialTest, WithoutABackupTheStartFailureIsReportedByTheVersionRunningOn) {
  swapped();
  fs::remove(backup);
  EXPECT_EQ(recover_failed_start("0.2.1", "Exec format error"), FailedStartRecovery::kNotRestored);
  const UpdateStart outcome = start("0.2.1");
  EXPECT_FALSE(outcome.hand_over);
  EXPECT_EQ(outcome.rollback_stage, "swap");
  EXPECT_THAT(outcome.health_failure.value_or(""),
              ::testing::HasSubstr("could not be started: Exec format error"));
}

TEST_F(TrialTest, AnUnreadableRecordIsDropped) {
  fs::create_directories(data_dir());
  spit(record_path(), "{not json");
  const UpdateStart outcome = start("0.2.1");
  EXPECT_FALSE(outcome.hand_over || outcome.health_failure || outcome.trial_left);
  EXPECT_FALSE(fs::exists(record_path()));
}

}  // namespace
}  // namespace quorvin
