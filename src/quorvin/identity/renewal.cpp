// The renewal schedule of the device certificate.
#include "quorvin/identity/renewal.hpp"

#include <algorithm>
#include <cmath>

namespace quorvin::identity {

namespace {

constexpr std::int64_t FIRST_BACKOFF_SECONDS = 60;
constexpr std::int64_t MAX_BACKOFF_SECONDS = 3600;

// C++ division rounds toward zero, so -1 / 86400 gives 0; with a remainder and differing signs the
// quotient is lowered by one, here to -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// With a lifetime() of 90 days this is 30 days before `not_after`.
std::int64_t renewal_threshold(const CertificateFacts& facts) {
  return facts.not_after - facts.lifetime() / 3;
}

// For 90 days a tenth of the last third is 3 days, so the one-day cap applies; for 24 hours it is
// 2880 seconds.
std::int64_t renewal_spread(const CertificateFacts& facts) {
  return std::min<std::int64_t>(DAY_SECONDS, facts.lifetime() / 3 / 10);
}

bool renewal_overdue(const CertificateFacts& facts, std::int64_t now) {
  return facts.not_after - now < facts.lifetime() / 10;
}

// One hour after expiry gives -1, not 0, so 0 still means a valid last day or the exact moment of
// expiry.
std::int64_t days_left(const CertificateFacts& facts, std::int64_t now) {
  return floor_div(facts.not_after - now, DAY_SECONDS);
}

void RenewalSchedule::set_certificate(const CertificateFacts& facts, double jitter) {
  facts_ = facts;
  jitter = std::clamp(jitter, 0.0, 1.0);
  const auto delay =
      static_cast<std::int64_t>(std::floor(static_cast<double>(renewal_spread(facts)) * jitter));
  renew_at_ = renewal_threshold(facts) + delay;
  next_attempt_ = renew_at_;
  failures_ = 0;
}

// Until a server time has been seen the clock counts as trusted; a skew of exactly the limit still
// does.
bool RenewalSchedule::clock_trusted() const {
  return !skew_ || std::llabs(*skew_) <= MAX_CLOCK_SKEW_SECONDS;
}

RenewalDecision RenewalSchedule::decide(std::int64_t now) const {
  if (!facts_) return {RenewalStep::hold, 0};
  // Checked before the validity dates, because a wrong `now` could make a valid certificate look
  // expired.
  if (!clock_trusted()) return {RenewalStep::hold, 0};
  if (now < facts_->not_before) return {RenewalStep::hold, 0};
  if (now >= facts_->not_after) {
    // After a failure the pause set by attempt_failed still holds, even one set before expiry,
    // such as the day after a 404.
    return now >= next_attempt_ || failures_ == 0
               ? RenewalDecision{RenewalStep::enrol_again, 0}
               : RenewalDecision{RenewalStep::wait, next_attempt_};
  }
  if (now >= next_attempt_) return {RenewalStep::renew, 0};
  return {RenewalStep::wait, next_attempt_};
}

// The 404 case comes first, so its day-long pause also applies to an expired certificate.
void RenewalSchedule::attempt_failed(std::int64_t now, long status, std::int64_t enrol_pace) {
  ++failures_;
  if (status == 404) {
    next_attempt_ = now + DAY_SECONDS;
    return;
  }
  if (!facts_ || now >= facts_->not_after) {
    next_attempt_ = now + std::max<std::int64_t>(1, enrol_pace);
    return;
  }
  // Failures wait 60, 120, 240, 480, 960, 1920 and then 3600 seconds; the bound of 12 keeps the
  // shift from overflowing however long the run gets.
  const int doublings = std::min(failures_ - 1, 12);
  std::int64_t delay = std::min(FIRST_BACKOFF_SECONDS << doublings, MAX_BACKOFF_SECONDS);
  // With two hours left the wait is at most 720 seconds, which leaves room for more attempts
  // before expiry.
  delay = std::min(delay, std::max<std::int64_t>(1, (facts_->not_after - now) / 10));
  next_attempt_ = now + delay;
}

bool RenewalSchedule::observe_server_time(std::int64_t server, std::int64_t local) {
  skew_ = local - server;
  if (clock_trusted()) return false;
  // A local time earlier than the last warning means the clock was set back; warning at once
  // avoids silence until it catches up.
  if (last_skew_warning_ && local - *last_skew_warning_ < SKEW_WARNING_INTERVAL_SECONDS &&
      local >= *last_skew_warning_) {
    return false;
  }
  last_skew_warning_ = local;
  return true;
}

}  // namespace quorvin::identity
