// The running agent's identity duties: the start's checks, renewal, re-enrolment, the clock.
#include "quorvin/identity/keeper.hpp"

#include <chrono>
#include <cstdlib>

#include "quorvin/common/http.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/common/utc_time.hpp"
#include "quorvin/identity/attempt_record.hpp"
#include "quorvin/identity/lifecycle.hpp"
#include "quorvin/identity/pair_store.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/random.hpp"

namespace quorvin::identity {

namespace {

Logger log() { return get_logger("quorvin.identity"); }

// 32 random bits divided by 2^32: 0 gives 0.0 and the largest value, 4294967295, stays just below
// 1, which keeps to the range [0, 1) that the jitter seam promises.
double random_unit() {
  std::uint32_t value = 0;
  secure_random_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
  return static_cast<double>(value) / 4294967296.0;
}

// Whether a broker's refusal in the handshake is about this certificate itself.
bool refuses_certificate(const std::string& why) {
  // Only these texts lead to a new enrolment. Another handshake failure, such as one about an
  // unknown CA, matches none of them and leaves the certificate in use.
  for (const char* alert : {"certificate expired", "certificate revoked", "certificate unknown"}) {
    if (why.find(alert) != std::string::npos) return true;
  }
  return false;
}

std::string utc(std::int64_t seconds) {
  return utc_text(std::chrono::sys_seconds{std::chrono::seconds{seconds}});
}

}  // namespace

IdentityKeeper::IdentityKeeper(QuorvinConfig& config, KeeperSeams seams)
    : config_(config), seams_(std::move(seams)) {}

std::int64_t IdentityKeeper::now() const {
  if (seams_.now) return seams_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads the certificate on record into facts_ and plans its renewal. When it is missing or does
// not parse, the serial is cleared too, so that the next one that can be read is scheduled afresh,
// even if it is the same certificate.
void IdentityKeeper::reload_certificate() {
  try {
    facts_ = certificate_facts(read_file(certificate_path(config_)));
  } catch (const std::exception&) {
    facts_.reset();
    loaded_serial_.clear();
    return;
  }
  // The same certificate keeps its schedule: another jitter draw would move the renewal time at
  // each reload.
  if (facts_->serial_hex == loaded_serial_) return;
  loaded_serial_ = facts_->serial_hex;
  schedule_.set_certificate(*facts_, seams_.jitter ? seams_.jitter() : random_unit());
  log()->info("Device certificate valid until {}; renewal from {}", utc(facts_->not_after),
              utc(schedule_.renew_at()));
}

// The interrupted pair switch comes first, so that the comparison and a possible move aside start
// from a settled pair. A failure there is logged and does not stop the comparison.
StartVerdict IdentityKeeper::check_at_start() {
  try {
    const SwitchOutcome outcome =
        complete_pair_switch(certificate_path(config_), key_path(config_));
    if (outcome == SwitchOutcome::completed) {
      log()->info("Finished installing the renewed certificate and key");
    } else if (outcome == SwitchOutcome::discarded) {
      log()->info("Dropped a renewed certificate or key that was not completely stored");
    }
  } catch (const std::exception& error) {
    log()->error("Could not finish installing the renewed certificate: {}", error.what());
  }
  const Fingerprint current = seams_.fingerprint ? seams_.fingerprint() : machine_fingerprint();
  std::string problem;
  const auto finding = detect_copy(current, &problem);
  // A record that cannot be loaded gives a problem and no finding, so the start proceeds with the
  // identity it has.
  if (!problem.empty()) log()->warn("Machine fingerprint not compared: {}", problem);
  if (!finding) return StartVerdict::proceed;

  // Copied under the lock before the move: move_identity_aside replaces config_.device_id, while
  // the log and the reset event still need the old one.
  std::string old_id, install_key;
  {
    std::lock_guard hold(config_.lock);
    old_id = config_.device_id;
    install_key = config_.install_key;
  }
  const std::string reason = "machine fingerprint changed (" + finding->change.component + ")";
  log()->warn(
      "This machine is not the one device {} was enrolled on (a copied or restored data "
      "folder): recorded {}; this machine {}",
      old_id, describe(finding->recorded), describe(finding->current));
  if (install_key.empty()) {
    // A non-empty hold_reason_ also turns run_due and next_due off. Nothing in this class clears
    // it, so the hold lasts as long as the keeper.
    hold_reason_ =
        "this machine holds a copied identity and there is no install key to enrol it as a new "
        "device: not connecting (set install_key in config.json and restart, or run `quorvin "
        "reset-identity` and install again)";
    log()->error("Not connecting: {}", hold_reason_);
    return StartVerdict::hold;
  }
  try {
    const std::string new_id = move_identity_aside(config_);
    log()->warn("Moved the copied identity to {}; this machine is now device {} and enrols anew",
                (previous_identity_dir() / old_id).string(), new_id);
    reset_event_ = Json::object({{"previous_device_id", old_id}, {"reason", reason}});
    // These facts would describe the certificate just moved away; enrolled() or run_due reads the
    // new one.
    facts_.reset();
    loaded_serial_.clear();
    return StartVerdict::identity_reset;
  } catch (const std::exception& error) {
    // The move may have stopped half-way, so the agent holds instead of connecting with what is
    // left.
    hold_reason_ = std::string("the copied identity could not be moved aside: ") + error.what();
    log()->error("Not connecting: {}", hold_reason_);
    return StartVerdict::hold;
  }
}

void IdentityKeeper::enrolled() {
  try {
    // Failing to write the record costs only the later comparison, so it is logged and the
    // enrolment still counts.
    if (record_fingerprint_once(seams_.fingerprint ? seams_.fingerprint()
                                                   : machine_fingerprint())) {
      log()->info("Recorded this machine's fingerprint in {}", fingerprint_file().string());
    }
  } catch (const std::exception& error) {
    log()->warn("Could not record the machine fingerprint: {}", error.what());
  }
  reload_certificate();
  // A broker's refusal and the blocked reason are dropped only for a certificate that could be
  // read and has not expired; otherwise run_due still has to enrol again.
  if (facts_ && now() < facts_->not_after) {
    refused_by_broker_ = false;
    blocked_.clear();
  }
}

void IdentityKeeper::observe_server_date(const std::string& date) {
  if (const auto server = parse_http_date(date)) note_server_time(*server, now());
}

void IdentityKeeper::note_server_time(std::int64_t server, std::int64_t local) {
  if (schedule_.observe_server_time(server, local)) {
    // Positive when the local clock is ahead: local 1600 and server 1000 give 600, logged as "600
    // s ahead of".
    const std::int64_t skew = local - server;
    log()->warn(
        "The system clock is {} s {} the platform's: certificate renewal and re-enrolment wait "
        "until it is set right",
        std::llabs(skew), skew > 0 ? "ahead of" : "behind");
  }
}

void IdentityKeeper::broker_refused(const std::string& why) {
  // While one refusal is pending, further ones are ignored, so a broker that refuses each
  // reconnect is logged once. This only sets the flag; run_due does the enrolment, at its own
  // pace.
  if (!refuses_certificate(why) || refused_by_broker_) return;
  refused_by_broker_ = true;
  log()->warn("The broker refused the device certificate ({}): enrolling again", why);
}

// Follows the choices of run_due and has to change with it: a time given here at which run_due
// does nothing would wake the loop for no work. next_enrol_ starts at 0, so a first enrolment
// again is due at once.
std::optional<std::int64_t> IdentityKeeper::next_due() const {
  if (!hold_reason_.empty() || !facts_) return std::nullopt;
  if (refused_by_broker_) return next_enrol_;
  const RenewalDecision decision = schedule_.decide(now());
  switch (decision.step) {
    case RenewalStep::wait:
      return decision.at;
    case RenewalStep::renew:
      return now();
    case RenewalStep::enrol_again:
      return next_enrol_;
    case RenewalStep::hold:
      return std::nullopt;
  }
  return std::nullopt;
}

DutyOutcome IdentityKeeper::run_due(std::int64_t enrol_pace,
                                    const std::function<bool()>& should_stop) {
  if (!hold_reason_.empty()) return DutyOutcome::nothing;
  if (const auto clock = seams_.server_clock ? seams_.server_clock() : latest_server_clock()) {
    const std::pair<std::int64_t, std::int64_t> seen{clock->server, clock->local};
    // Each heard Date is taken once; the same pair seen on the next round is not a new
    // observation.
    if (seen != seen_clock_) {
      seen_clock_ = seen;
      const std::int64_t local = now();
      // The Date may have been heard a while ago, so its skew is carried over to the present.
      // Heard as server 1000 at local 1600, then used at local 2000: 2000 - 600 = 1400, still 600
      // s apart.
      note_server_time(local - (clock->local - clock->server), local);
    }
  }
  if (!facts_) reload_certificate();
  if (!facts_) return DutyOutcome::nothing;
  const std::int64_t at = now();
  // A broker's refusal overrides the schedule, which may still see a certificate inside its
  // validity.
  const RenewalStep step =
      refused_by_broker_ ? RenewalStep::enrol_again : schedule_.decide(at).step;
  if (step == RenewalStep::renew) return attempt(RefreshKind::renew, enrol_pace, should_stop);
  if (step != RenewalStep::enrol_again || at < next_enrol_) return DutyOutcome::nothing;
  // Set before the attempt, so that a failure, a refusal or a missing install key waits just as
  // long. A pace of 0 or less counts as 1 s.
  next_enrol_ = at + std::max<std::int64_t>(1, enrol_pace);
  bool has_key = false;
  {
    std::lock_guard hold(config_.lock);
    has_key = !config_.install_key.empty();
  }
  if (!has_key) {
    blocked_ =
        "the device certificate is no longer accepted and there is no install key to enrol "
        "again: set install_key in config.json";
    log()->error("Cannot enrol again: {}", blocked_);
    record(RefreshKind::enrol_again, at, blocked_);
    return DutyOutcome::nothing;
  }
  return attempt(RefreshKind::enrol_again, enrol_pace, should_stop);
}

// Makes one call and sorts its end: stopped, failed without an answer, accepted (2xx) or refused.
// Only an accepted one gives pair_replaced, on which the caller restarts its MQTT session.
DutyOutcome IdentityKeeper::attempt(RefreshKind kind, std::int64_t enrol_pace,
                                    const std::function<bool()>& should_stop) {
  RefreshRequest request;
  request.kind = kind;
  {
    // Copied so that the lock is not held during the HTTPS call.
    std::lock_guard hold(config_.lock);
    request.api_url = config_.api_url;
    request.device_id = config_.device_id;
    request.install_key = config_.install_key;
  }
  request.cert_path = certificate_path(config_);
  request.key_path = key_path(config_);
  request.should_stop = should_stop;
  const char* what = kind == RefreshKind::renew ? "Certificate renewal" : "Enrolment again";
  const std::int64_t at = now();
  EstAnswer answer;
  try {
    // Enrolment, the other writer of the pair, runs on the same (main) thread.
    answer = refresh_pair(request);
  } catch (const HttpCancelledError&) {
    // A stop is no failure: the schedule is not told and nothing is recorded. This handler has to
    // stand before the one for std::exception.
    return DutyOutcome::nothing;
  } catch (const std::exception& error) {
    log()->warn("{} failed: {}", what, error.what());
    // Status 0 stands for no HTTP answer at all.
    schedule_.attempt_failed(at, 0, enrol_pace);
    record(kind, at, error.what());
    return DutyOutcome::nothing;
  }
  // Taken before the status is looked at, so a refusal corrects the view of the clock as well.
  if (answer.server_time) note_server_time(*answer.server_time, at);
  if (answer.status >= 200 && answer.status <= 299) {
    // Recorded before reload_certificate, so the entry carries the serial of the certificate that
    // was replaced, not the new one's.
    record(kind, at, "");
    refused_by_broker_ = false;
    blocked_.clear();
    reload_certificate();
    log()->info("{} succeeded: a new certificate and key are installed", what);
    return DutyOutcome::pair_replaced;
  }
  schedule_.attempt_failed(at, answer.status, enrol_pace);
  record(kind, at,
         answer.status == 404
             ? std::string("the platform does not offer it (HTTP 404)")
             : "refused (HTTP " + std::to_string(answer.status) + "): " + answer.refusal);
  if (answer.status == 404) {
    // Overrides the shorter pace run_due has set. It is set after a renewal's 404 too, which also
    // puts off an enrolment again by a day.
    next_enrol_ = at + DAY_SECONDS;
    log()->warn("{}: the platform does not offer it (HTTP 404); asking again in a day", what);
    return DutyOutcome::nothing;
  }
  // Only for enrolment again: after a refused renewal the current certificate can still serve.
  if (kind == RefreshKind::enrol_again) {
    blocked_ = "the platform refused to enrol the device again (HTTP " +
               std::to_string(answer.status) + ": " + answer.refusal + ")";
  }
  log()->warn("{} refused (HTTP {}): {}", what, answer.status, answer.refusal);
  return DutyOutcome::nothing;
}

void IdentityKeeper::record(RefreshKind kind, std::int64_t at, const std::string& failure) {
  AttemptRecord entry;
  entry.kind = kind == RefreshKind::renew ? "renewal" : "enrolment_again";
  entry.at = at;
  // An empty text means success, so a caller that reports a failure has to pass some text.
  entry.succeeded = failure.empty();
  entry.reason = failure;
  entry.certificate_serial = loaded_serial_;
  try {
    save_attempt_record(entry);
  } catch (const std::exception& error) {
    log()->warn("Could not record the outcome of the attempt: {}", error.what());
  }
}

}  // namespace quorvin::identity
