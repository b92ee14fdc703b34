#pragma once
// What the running agent does for its identity: at start, finish a half-done pair switch and
// tell a copied data folder from the machine it was enrolled on; while running, renew the
// certificate ahead of its expiry and enrol again after expiry or a broker's refusal; watch the
// platform's clock. The agent owns one keeper and calls it from its main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "quorvin/common/http.hpp"
#include "quorvin/common/json_util.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/identity/certificate.hpp"
#include "quorvin/identity/fingerprint.hpp"
#include "quorvin/identity/refresh.hpp"
#include "quorvin/identity/renewal.hpp"

namespace quorvin::identity {

struct KeeperSeams {
  std::function<std::int64_t()> now;         // seconds since the epoch; empty: the system clock
  std::function<double()> jitter;            // in [0, 1); empty: the system's random generator
  std::function<Fingerprint()> fingerprint;  // empty: machine_fingerprint()
  // The latest Date the process heard; empty: latest_server_clock().
  std::function<std::optional<ServerClock>()> server_clock;
};

enum class StartVerdict {
  proceed,         // this machine's identity: enrol and connect as usual
  identity_reset,  // a copy: the identity was moved aside and a new device id made
  hold,            // a copy without an install key (or the move failed): do not connect
};

// What an identity duty changed.
enum class DutyOutcome {
  nothing,
  pair_replaced,  // a new certificate and key are on record: restart the MQTT session
};

class IdentityKeeper {
 public:
  // Keeps a reference to `config`, which must outlive the keeper. No file or network access.
  explicit IdentityKeeper(QuorvinConfig& config, KeeperSeams seams = {});

  // At start, before enrolment: completes or discards a pair switch a crash interrupted, then
  // compares the machine with the recorded fingerprint. On a copy it logs a warning naming
  // both fingerprints and, with an install key, moves the identity aside (a new device id;
  // reset_event then has the event), without one it holds (logs why). Main thread; never
  // throws.
  StartVerdict check_at_start();
  // Why the agent holds (a copy that could not be made a new device); empty otherwise.
  const std::string& hold_reason() const { return hold_reason_; }

  // After each successful enrolment: records the fingerprint once, and reads the certificate's
  // validity afresh. Main thread; never throws.
  void enrolled();

  // The `Date` of an answer from the platform (any HTTPS answer). Logs a warning, at most once
  // an hour, while the clock is more than five minutes off. Any empty or unparsable date is
  // ignored. Main thread.
  void observe_server_date(const std::string& date);

  // The broker refused the certificate in the TLS handshake (`why` names the alert): the next
  // duty enrols again when it says expired, revoked or unknown. Main thread.
  void broker_refused(const std::string& why);

  // Runs what is due (first taking the Date of the latest HTTPS answer the process had, from
  // enrolment, update checks or EST, into the clock check): a renewal (simplereenroll), or after
  // expiry or a broker's refusal an enrolment again (simpleenroll, at most once per `enrol_pace`
  // seconds: the heartbeat's). Logs each attempt's failure once and leaves each attempt's
  // outcome in the attempt record (attempt_record.hpp; an attempt a stop cut short is not
  // recorded). `should_stop` ends a call under way. Main thread; blocks for one HTTPS call at
  // most; never throws.
  DutyOutcome run_due(std::int64_t enrol_pace, const std::function<bool()>& should_stop);

  // Seconds since the epoch at which run_due next has something to do (for the loop's sleep);
  // nothing when it waits for an outside event (enrolment, a clock the platform confirms).
  std::optional<std::int64_t> next_due() const;

  // The DEVICE_IDENTITY_RESET payload while one is owed (previous_device_id, reason); cleared
  // by reset_event_published.
  std::optional<Json> reset_event() const { return reset_event_; }
  void reset_event_published() { reset_event_.reset(); }

  // The certificate's facts as last read; nothing when there is none that parses.
  const std::optional<CertificateFacts>& certificate() const { return facts_; }
  // Why no renewal or re-enrolment can succeed by itself (no install key for an expired
  // certificate, or the platform's refusal), for the log and doctor; empty when none.
  const std::string& blocked() const { return blocked_; }

 private:
  std::int64_t now() const;
  void reload_certificate();
  // Takes the platform's clock; logs the skew warning when it is due.
  void note_server_time(std::int64_t server, std::int64_t local);
  DutyOutcome attempt(RefreshKind kind, std::int64_t enrol_pace,
                      const std::function<bool()>& should_stop);
  // Writes the attempt record; a failure to write it is logged, never thrown.
  void record(RefreshKind kind, std::int64_t at, const std::string& failure);

  QuorvinConfig& config_;
  KeeperSeams seams_;
  RenewalSchedule schedule_;
  std::optional<CertificateFacts> facts_;
  std::string loaded_serial_;
  bool refused_by_broker_ = false;
  std::int64_t next_enrol_ = 0;
  std::string hold_reason_;
  std::string blocked_;
  std::optional<Json> reset_event_;
  std::optional<std::pair<std::int64_t, std::int64_t>> seen_clock_;  // server, local
};

}  // namespace quorvin::identity
