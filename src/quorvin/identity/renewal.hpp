#pragma once
// When the device certificate is renewed: a third of its validity left, a random delay spread
// over a day (or a tenth of what is left, for short-lived certificates), back-off after
// failures, a day's pause after a platform without the call (404), and nothing at all while
// the clock disagrees with the platform's by more than five minutes.
#include <cstdint>
#include <optional>

#include "quorvin/identity/certificate.hpp"

namespace quorvin::identity {

// Beyond this, the local clock is not trusted for the certificate's validity.
constexpr std::int64_t MAX_CLOCK_SKEW_SECONDS = 300;
// The skew warning is repeated at most this often.
constexpr std::int64_t SKEW_WARNING_INTERVAL_SECONDS = 3600;
constexpr std::int64_t DAY_SECONDS = 86400;

enum class RenewalStep {
  wait,         // nothing to do before `at`
  renew,        // ask for a renewed certificate now (simplereenroll)
  enrol_again,  // the certificate has expired: enrol again (simpleenroll)
  hold,         // the clock cannot be trusted (skew, or a certificate not yet valid): nothing
};

struct RenewalDecision {
  RenewalStep step = RenewalStep::wait;
  std::int64_t at = 0;  // for wait: when to ask again (seconds since the epoch)
};

// One certificate's schedule. Times are seconds since the epoch by the local clock. Not
// thread-safe: one owner (the agent's renewal duty) calls it.
class RenewalSchedule {
 public:
  // A schedule for `facts`; `jitter` in [0, 1) picks the moment inside the spread (the
  // caller draws it at random). Replaces any earlier certificate and forgets its failures.
  void set_certificate(const CertificateFacts& facts, double jitter);
  bool has_certificate() const { return facts_.has_value(); }

  // The first moment a renewal is asked for (before failures move it).
  std::int64_t renew_at() const { return renew_at_; }

  // What to do at `now`.
  RenewalDecision decide(std::int64_t now) const;

  // A failed attempt at `now`; `status` is the HTTP status of a refusal, 0 when no answer came.
  // The next attempt: a day later after a 404; for an expired certificate `enrol_pace` seconds
  // later (the heartbeat's pace, at least a second); otherwise after a back-off that doubles
  // from a minute up to an hour and never exceeds a tenth of the time left (at least a second).
  void attempt_failed(std::int64_t now, long status, std::int64_t enrol_pace);
  int failures() const { return failures_; }
  std::int64_t next_attempt() const { return next_attempt_; }

  // Takes the server's clock from an answer's Date at local time `local`. Gives true when
  // the skew is over the limit and a warning is due (at most once an hour).
  bool observe_server_time(std::int64_t server, std::int64_t local);
  // Local clock minus the server's, from the latest Date seen; nothing before one is seen.
  std::optional<std::int64_t> skew() const { return skew_; }
  bool clock_trusted() const;

 private:
  std::optional<CertificateFacts> facts_;
  std::int64_t renew_at_ = 0;
  std::int64_t next_attempt_ = 0;
  int failures_ = 0;
  std::optional<std::int64_t> skew_;
  std::optional<std::int64_t> last_skew_warning_;
};

// The moment a third of the validity is left, and the spread of the random delay after it.
std::int64_t renewal_threshold(const CertificateFacts& facts);
std::int64_t renewal_spread(const CertificateFacts& facts);

// Less than a tenth of the validity is left at `now` (still valid or not): a renewal that
// should have come long before has not.
bool renewal_overdue(const CertificateFacts& facts, std::int64_t now);

// Whole days left until `not_after` at `now` (negative once expired, rounded down).
std::int64_t days_left(const CertificateFacts& facts, std::int64_t now);

}  // namespace quorvin::identity
