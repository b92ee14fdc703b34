// The trial of a version just swapped in, and the rollback of one that fails it.
#include "quorvin/update/trial.hpp"

#include <mutex>
#include <system_error>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/update/swap.hpp"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// Keeps one JSON record on disk that carries the fate of a swapped-in version across process
// restarts. The functions read it afresh, compare its state and version with the running version,
// then write it back or remove it. begin_update_start works through the record first and the
// pending update second; pass_trial, end_trial and report_rollback move the record on once the
// broker is reached. The record is written before a swap or rollback is tried, so a start that
// follows a crash can tell from the state and the running version how far things got.
Logger trial_logger() { return get_logger("quorvin.service"); }

// The record's states: the version runs on trial; it connected, and its report awaits the
// broker's acknowledgement; a rollback is under way (the backup may or may not be back); the
// version was rolled back.
const char* const kTrial = "trial";
const char* const kPassed = "passed";
const char* const kRollback = "rollback";
const char* const kRejected = "rejected";
// Versions refused besides the record's own (their pre-flight failed).
const char* const kAlsoRejected = "also_rejected";

fs::path record_path() { return data_dir() / "update_trial.json"; }

// Going through char8_t makes the path read the bytes as UTF-8 instead of the platform's narrow
// encoding.
fs::path trial_path_from_text(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// The text member `key` of a record; empty when it is absent or not a text.
std::string text_or_empty(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-integer member counts as 0. For "starts" that means no start so far; for
// "swapped_at" it makes the elapsed time equal to the current time, so the bound is over.
std::int64_t number_member(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The record, or nothing when there is none. One that cannot be read or makes no sense is
// logged and removed: it can no longer protect anything.
std::optional<Json> read_record() {
  std::error_code error;
  // The error_code overload does not throw: a failed lookup gives false and counts as no record.
  if (!fs::exists(record_path(), error)) return std::nullopt;
  try {
    Json record = parse_json(read_file(record_path()));
    // These two members are what the state checks need. A state text that matches none of the four
    // constants still passes here and then selects no branch in the callers.
    if (record.is_object() && !text_or_empty(record, "version").empty() &&
        !text_or_empty(record, "state").empty()) {
      return record;
    }
    trial_logger()->warn("Ignoring {}: not an update trial record", record_path().string());
  } catch (const std::exception& failure) {
    trial_logger()->warn("Ignoring {}: {}", record_path().string(), failure.what());
  }
  fs::remove(record_path(), error);
  return std::nullopt;
}

// Replaces the whole file, so callers change the record they have read and pass it back complete;
// members such as the list of refused versions would otherwise be lost. Failures are thrown, and
// the callers decide whether they stop the step.
void write_record(const Json& record) {
  make_dirs(record_path().parent_path(), 0700);
  write_file_atomic(record_path(), record.dump(2) + "\n", 0600);
}

void remove_record() noexcept {
  std::error_code error;
  // A file that is already gone is not an error here, so removing twice logs nothing.
  fs::remove(record_path(), error);
  if (error)
    trial_logger()->warn("Could not remove {}: {}", record_path().string(), error.message());
}

bool file_exists(const std::string& path) {
  std::error_code error;
  return !path.empty() && fs::exists(trial_path_from_text(path), error);
}

fs::path install_path() { return trial_path_from_text(get_executable_path()); }

// Puts the backup back for a rollback recorded as under way; true when it is back.
bool restore_for_rollback(const std::string& version) {
  try {
    restore_backup(install_path());
    return true;
  } catch (const std::exception& failure) {
    trial_logger()->error("Rollback of {} failed: {} — it runs on", version, failure.what());
    // With the record gone, later starts do not try this rollback again, and the version runs on
    // out of trial.
    remove_record();
    return false;
  }
}

}  // namespace

// The text starts with a verb because roll_back_update puts "version V " in front of it. A bound
// of 600 gives "did not connect to the broker within 600 s of its swap".
std::string trial_timeout_text(std::chrono::seconds bound) {
  return "did not connect to the broker within " + std::to_string(bound.count()) + " s of its swap";
}

void roll_back_update(const std::string& running_version, const std::string& why) {
  // Without a record the rollback still goes ahead from an empty one; the reason then names no
  // previous version. An existing record keeps its other members.
  Json record = read_record().value_or(Json::object());
  const std::string previous = text_or_empty(record, "previous_version");
  const std::string reason = "version " + running_version + " " + why +
                             (previous.empty() ? "" : "; rolled back to " + previous);
  record["version"] = running_version;
  record["state"] = kRollback;
  record["reason"] = reason;
  record["reported"] = false;
  // Must come before the restore. If the process stops in between, the next start finds the
  // rollback state: the failed version finishes the restore, while the previous version marks the
  // record rejected.
  write_record(record);
  trial_logger()->warn("Update {} failed its trial: {} — rolling back", running_version, reason);
  try {
    restore_backup(install_path());
  } catch (...) {
    remove_record();
    throw;
  }
}

UpdateStart begin_update_start(QuorvinConfig& config, const std::string& running_version,
                               std::chrono::seconds bound, std::int64_t now) {
  UpdateStart out;
  std::optional<Json> record = read_record();
  bool on_trial = false;

  if (record) {
    const std::string version = text_or_empty(*record, "version");
    std::string state = text_or_empty(*record, "state");
    if (state == kRollback && version == running_version) {
      // The rollback was cut short before the backup was back: finish it.
      out.hand_over = restore_for_rollback(version);
      // Returns whether or not the restore worked, so a pending update is not swapped in during
      // this start.
      return out;
    }
    try {
      if (state == kRollback) {
        // The previous version runs: the rollback is complete.
        (*record)["state"] = state = kRejected;
        // If this write fails, the catch below skips the report for this start. The file still
        // says rollback, so the next start comes through here again.
        write_record(*record);
        trial_logger()->warn("Update {} was rolled back: {}", version,
                             text_or_empty(*record, "reason"));
      }
      if (state == kRejected) {
        const auto reported = record->find("reported");
        // A missing or non-boolean flag counts as not reported: the failure is handed out at each
        // start until report_rollback sets the flag.
        if (reported == record->end() || !reported->is_boolean() || !reported->get<bool>()) {
          out.health_failure = text_or_empty(*record, "reason");
          if (text_or_empty(*record, "stage") == "swap") out.rollback_stage = "swap";
        }
      } else if (state == kPassed && version == running_version) {
        out.applied = running_version;  // reported again; proven, so nothing is counted
      } else if (state == kTrial && version == running_version) {
        const std::int64_t starts = number_member(*record, "starts") + 1;
        (*record)["starts"] = starts;
        // Saved before the count is judged, so a start that crashes later has still been counted.
        // The swap records 0, so the first three starts store 1, 2 and 3 and go on; the fourth
        // stores 4, which is over TRIAL_MAX_STARTS.
        write_record(*record);
        // With swapped_at 1000, a bound of 600 and now 1450, 450 s have elapsed and trial_left
        // becomes 150. At 1600 the elapsed time equals the bound, which already counts as over.
        const std::int64_t elapsed = now - number_member(*record, "swapped_at");
        std::string why;
        if (starts > TRIAL_MAX_STARTS) {
          why = "started " + std::to_string(starts) + " times without connecting to the broker";
        } else if (elapsed >= bound.count()) {
          why = trial_timeout_text(bound);
        }
        if (!why.empty()) {
          try {
            roll_back_update(running_version, why);
            out.hand_over = true;
            return out;
          } catch (const std::exception& failure) {
            // on_trial and out.applied stay unset here, and the start goes on to the pending
            // update.
            trial_logger()->error("Rollback of {} failed: {} — it runs on", running_version,
                                  failure.what());
          }
        } else {
          trial_logger()->info(
              "Update {} is on trial until its first broker connection (start {} of {})",
              running_version, starts, TRIAL_MAX_STARTS);
          on_trial = true;
          out.applied = running_version;
          out.trial_left = static_cast<double>(bound.count() - elapsed);
        }
      }
    } catch (const std::exception& failure) {
      trial_logger()->error("Could not update {}: {}", record_path().string(), failure.what());
    }
  }

  Json pending;
  {
    // The lock covers just the copy, so the file work below runs without holding it.
    std::lock_guard hold(config.lock);
    pending = config.pending_update;
  }
  if (is_empty_value(pending)) {
    // A trial record for a version that is not running and was never swapped in (the swap
    // failed, or stopped before the rename) protects nothing.
    const std::string state = record ? text_or_empty(*record, "state") : std::string();
    // With no record the state is empty and the test stops before record is dereferenced. A
    // rejected record stays, because is_rejected_version still needs it.
    if ((state == kTrial || state == kPassed) &&
        text_or_empty(*record, "version") != running_version) {
      remove_record();
    }
    return out;
  }

  const std::string pending_version =
      pending.is_object() ? text_or_empty(pending, "version") : std::string();
  // The missing staged file is the sign that the rename happened. If it is still there, the start
  // goes on and swaps it in.
  if (on_trial && pending_version == running_version &&
      !file_exists(text_or_empty(pending, "artifact_path"))) {
    // The swap renamed this version into place and was stopped before it cleared the record.
    std::lock_guard hold(config.lock);
    config.pending_update = nullptr;
    try {
      config.save();
    } catch (const std::exception& failure) {
      trial_logger()->error("Could not clear the pending update: {}", failure.what());
    }
    return out;
  }

  // The trial is on record before the executable changes, so that whatever runs next finds it.
  const Json trial =
      Json::object({{"version", pending_version.empty() ? "unknown" : pending_version},
                    {"previous_version", running_version},
                    {"swapped_at", now},
                    {"starts", 0},
                    {"state", kTrial}});
  try {
    // This overwrites the earlier record along with its refused versions. `record` still holds the
    // old content in memory, to be written back if the swap fails.
    write_record(trial);
  } catch (const std::exception& failure) {
    {
      std::lock_guard hold(config.lock);
      // Without a trial record the new version could not be rolled back, so the swap is not tried
      // and the pending update is dropped. A failed save is ignored, as the recording failure is
      // what the caller gets.
      config.pending_update = nullptr;
      try {
        config.save();
      } catch (const std::exception&) {
      }
    }
    out.swap_failure = std::string("swap failed: could not record the trial: ") + failure.what();
    return out;
  }
  try {
    resume_pending_update(config);
    // The process now hands over to the new executable, so whatever the first half gathered for
    // this version is dropped.
    out = UpdateStart{};
    out.hand_over = true;
  } catch (const std::exception& failure) {
    out.swap_failure = failure.what();
    if (dynamic_cast<const StagedUpdateMismatchError*>(&failure)) out.swap_failure_stage = "verify";
    try {
      // The new version did not take over, so its trial must not stay on record. Writing the old
      // record back also restores its start count and refused versions.
      if (record) {
        write_record(*record);
      } else {
        remove_record();
      }
    } catch (const std::exception& error) {
      trial_logger()->warn("Could not restore {}: {}", record_path().string(), error.what());
    }
  }
  return out;
}

void pass_trial(const std::string& running_version) {
  std::optional<Json> record = read_record();
  // A second call finds the state passed and returns here. From then on begin_update_start still
  // sets out.applied but skips the counting and the bound.
  if (!record || text_or_empty(*record, "state") != kTrial ||
      text_or_empty(*record, "version") != running_version) {
    return;
  }
  (*record)["state"] = kPassed;
  try {
    write_record(*record);
    trial_logger()->info("Update {} passed its trial: connected to the broker", running_version);
  } catch (const std::exception& failure) {
    trial_logger()->warn("Could not update {}: {}", record_path().string(), failure.what());
  }
}

void end_trial(const std::string& running_version) {
  const std::optional<Json> record = read_record();
  if (!record || text_or_empty(*record, "version") != running_version) return;
  const std::string state = text_or_empty(*record, "state");
  // A rollback or rejected state is left alone, since it is still needed to finish the restore or
  // to refuse the version.
  if (state == kTrial || state == kPassed) remove_record();
}

void report_rollback() {
  std::optional<Json> record = read_record();
  // The version is not compared, because the one reporting is not the one that was rejected. The
  // record itself stays, so the version remains refused.
  if (!record || text_or_empty(*record, "state") != kRejected) return;
  (*record)["reported"] = true;
  try {
    write_record(*record);
  } catch (const std::exception& failure) {
    trial_logger()->warn("Could not update {}: {}", record_path().string(), failure.what());
  }
}

bool is_rejected_version(const std::string& version) {
  const std::optional<Json> record = read_record();
  if (!record) return false;
  // The record's own version counts as refused just in the rejected state, whereas the list below
  // is searched in whatever state the record is.
  if (text_or_empty(*record, "state") == kRejected &&
      text_or_empty(*record, "version") == version) {
    return true;
  }
  const auto also = record->find(kAlsoRejected);
  if (also == record->end() || !also->is_array()) return false;
  for (const Json& entry : *also) {
    if (entry.is_string() && entry.get<std::string>() == version) return true;
  }
  return false;
}

void remember_rejected_version(const std::string& version, const std::string& why) {
  try {
    std::optional<Json> record = read_record();
    if (record) {
      // Another version's record (a rollback, reported or not) stays; this version joins it.
      if (!is_rejected_version(version)) {
        Json& also = (*record)[kAlsoRejected];
        if (!also.is_array()) also = Json::array();
        also.push_back(version);
        write_record(*record);
      }
    } else {
      // With no record to join, the refused version becomes the record's own. As "reported" is
      // true, begin_update_start does not hand its failure out again.
      write_record(Json::object({{"version", version},
                                 {"state", kRejected},
                                 {"reason", "version " + version + " " + why},
                                 {"reported", true}}));
    }
    trial_logger()->warn("Update {} refused: {}; it is not staged again", version, why);
  } catch (const std::exception& failure) {
    trial_logger()->error("Could not remember that update {} was refused: {}", version,
                          failure.what());
  }
}

bool is_on_trial(const std::string& running_version) {
  const std::optional<Json> record = read_record();
  return record && text_or_empty(*record, "state") == kTrial &&
         text_or_empty(*record, "version") == running_version;
}

FailedStartRecovery recover_failed_start(const std::string& running_version,
                                         const std::string& why) {
  std::optional<Json> record = read_record();
  // A trial record that names the running version is that version's own trial, not a swap it has
  // just made, so there is nothing to undo.
  if (!record || text_or_empty(*record, "state") != kTrial ||
      text_or_empty(*record, "version") == running_version) {
    return FailedStartRecovery::kNone;
  }
  const std::string version = text_or_empty(*record, "version");
  (*record)["state"] = kRollback;
  (*record)["stage"] = "swap";
  (*record)["reason"] = "version " + version + " could not be started: " + why +
                        "; rolled back to " + running_version;
  (*record)["reported"] = false;
  try {
    write_record(*record);
  } catch (const std::exception& failure) {
    // The restore goes ahead even when the record could not be written: getting a working
    // executable back matters more than the report.
    trial_logger()->error("Could not update {}: {}", record_path().string(), failure.what());
  }
  trial_logger()->error("Update {} could not be started: {} — putting {} back", version, why,
                        running_version);
  try {
    restore_backup(install_path());
    // The record stays in the rollback state. When the previous version starts, begin_update_start
    // turns it into rejected and returns the reason with stage "swap".
    return FailedStartRecovery::kRestored;
  } catch (const std::exception& failure) {
    trial_logger()->error("Rollback of {} failed: {} — {} runs on", version, failure.what(),
                          running_version);
  }
  // The version that runs on reports the failure: it is the one the record names as previous.
  (*record)["state"] = kRejected;
  try {
    write_record(*record);
  } catch (const std::exception& failure) {
    trial_logger()->error("Could not update {}: {}", record_path().string(), failure.what());
  }
  return FailedStartRecovery::kNotRestored;
}

}  // namespace quorvin
