#pragma once
// The trial of a version just swapped in, and the rollback of one that fails it: the start's
// update steps, with their state in the data folder's update_trial.json.
//
// A swap records the new version as on trial before it renames anything. The new version
// counts its starts in the record and passes the trial with its first accepted broker
// connection; a fourth start without one, or no connection within the bound, puts the backup
// back and leaves the rejected version in the record, so that the
// periodic check does not stage it again. A version that passed keeps the record, marked
// passed, until the broker has acknowledged its "UPDATE_APPLIED": a start reports it again, but
// neither counts nor rolls back.
//
// Logs to "quorvin.service".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quorvin/config/config.hpp"

namespace quorvin {

// Starts a version on trial may make without connecting: the next one rolls it back.
inline constexpr int TRIAL_MAX_STARTS = 3;

// How long a version on trial has, from its swap, to make its first connection.
inline constexpr std::chrono::seconds TRIAL_DEFAULT_BOUND{600};

// What the start does about updates, decided before enrolment.
struct UpdateStart {
  // The executable at the install path must run now: a swap or a rollback has just replaced it.
  bool hand_over = false;
  // This version was swapped in (on trial, or passed and not yet acknowledged):
  // "UPDATE_APPLIED" is still to be reported.
  std::optional<std::string> applied;
  // "UPDATE_FAILED" with stage swap_failure_stage: the reason.
  std::optional<std::string> swap_failure;
  // "swap", or "verify" when the staged file was not what was staged.
  std::string swap_failure_stage = "swap";
  // "UPDATE_FAILED" for a version rolled back, with stage rollback_stage: the reason;
  // report_rollback() once it is published.
  std::optional<std::string> health_failure;
  // "health" (it failed its trial), or "swap" (it could not be started at all).
  std::string rollback_stage = "health";
  // This version is on trial: seconds left until the bound (0 or less: already over).
  std::optional<double> trial_left;
};

// The start's update steps for `running_version`, in this order: finishes a rollback that a
// crash interrupted; counts this start when the running version is on trial and rolls it back
// at its fourth start or once its bound (`bound`, from the swap) is over; otherwise swaps in the
// pending update of config.pending_update (resume_pending_update), recording the trial first.
// `now` is the system time in seconds since 1970. Never throws: failures are logged, except a
// swap failure, which is returned for the caller to log and report.
UpdateStart begin_update_start(QuorvinConfig& config, const std::string& running_version,
                               std::chrono::seconds bound, std::int64_t now);

// Rolls back the running version, which is on trial and `why` failed it (for instance "did not
// connect ..."): records the reason ("version V " + why + "; rolled back to P") and the
// rollback in progress, then puts the backup back (restore_backup). The caller then hands over
// to the executable. Throws the restore's errors (the record then no longer names a rollback,
// and the version runs on out of trial) and FileSystemError when the record cannot be written.
void roll_back_update(const std::string& running_version, const std::string& why);

// The `why` of a version that did not connect within `bound` of its swap.
std::string trial_timeout_text(std::chrono::seconds bound);

// The running version, on trial, made its first accepted connection: the record says so, and no
// later start counts or rolls it back. Does nothing when it is not on trial. Never throws; logs
// a failure (the version then stays on trial in the record).
void pass_trial(const std::string& running_version);

// The broker acknowledged the running version's "UPDATE_APPLIED": its record (on trial or
// passed) goes, the backup stays. Does nothing for another version's record. Never throws.
void end_trial(const std::string& running_version);

// Marks the rollback's "UPDATE_FAILED" as published, so that no later start repeats it. Never
// throws; logs a failure.
void report_rollback();

// True when `version` was rolled back, or refused by remember_rejected_version, and no other
// version has been swapped in since. Never throws: an unreadable record counts as none.
bool is_rejected_version(const std::string& version);

// Remembers `version` as refused (`why`, for the log: its pre-flight failed) as a rolled-back
// version is remembered, so that the periodic check does not stage it again; its failure is
// taken as reported. A record already there (a rollback, reported or not) keeps its own
// version and report, with this version added.
// Never throws; logs a failure.
void remember_rejected_version(const std::string& version, const std::string& why);

// True when `running_version` is on trial: swapped in and not yet connected. Never throws.
bool is_on_trial(const std::string& running_version);

// What recover_failed_start did.
enum class FailedStartRecovery {
  kNone,        // no swap to undo: the hand-over was not the start of a swapped-in version
  kRestored,    // the backup is back in place: hand over to it
  kNotRestored  // the backup could not be put back: the running version runs on
};

// Called by the version that swapped an update in (`running_version`) when the new program
// could not be started in its place (`why`: the exec error). Records the new version as
// rolled back with stage "swap" and the reason, for whichever version starts next to report,
// and puts the backup back (restore_backup). Never throws; logs what it did.
FailedStartRecovery recover_failed_start(const std::string& running_version,
                                         const std::string& why);

}  // namespace quorvin
