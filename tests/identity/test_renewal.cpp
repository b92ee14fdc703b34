// The renewal schedule: the third of the validity, the jitter, back-off, 404, expiry and a
// clock that disagrees with the platform's.
#include <gtest/gtest.h>

#include "quorvin/identity/renewal.hpp"

namespace quorvin::identity {
namespace {

CertificateFacts valid(std::int64_t from, std::int64_t seconds) {
  CertificateFacts facts;
  facts.not_before = from;
  facts.not_after = from + seconds;
  return facts;
}

constexpr std::int64_t T0 = 1'800'000'000;

TEST(RenewalSchedule, ARandomMomentAfterAThirdIsLeft) {
  struct Case {
    const char* name;
    std::int64_t lifetime;
    std::int64_t spread;
  };
  // 825 days: the spread is a day; 90 s and 30 s certificates: a tenth of the third left.
  for (const Case& c : {Case{"825 days", 825 * DAY_SECONDS, DAY_SECONDS}, Case{"90 s", 90, 3},
                        Case{"30 s", 30, 1}}) {
    SCOPED_TRACE(c.name);
    const CertificateFacts facts = valid(T0, c.lifetime);
    EXPECT_EQ(renewal_threshold(facts), T0 + c.lifetime - c.lifetime / 3);
    EXPECT_EQ(renewal_spread(facts), c.spread);
    for (double jitter : {0.0, 0.5, 0.999}) {
      RenewalSchedule schedule;
      schedule.set_certificate(facts, jitter);
      const std::int64_t at = schedule.renew_at();
      EXPECT_GE(at, renewal_threshold(facts));
      EXPECT_LT(at, renewal_threshold(facts) + std::max<std::int64_t>(1, c.spread));
      EXPECT_EQ(schedule.decide(at - 1).step, RenewalStep::wait);
      EXPECT_EQ(schedule.decide(at - 1).at, at);
      EXPECT_EQ(schedule.decide(at).step, RenewalStep::renew);
    }
  }
  RenewalSchedule early, late;
  early.set_certificate(valid(T0, 825 * DAY_SECONDS), 0.1);
  late.set_certificate(valid(T0, 825 * DAY_SECONDS), 0.9);
  EXPECT_GT(late.renew_at() - early.renew_at(), DAY_SECONDS / 2);
}

TEST(RenewalSchedule, OverdueOnceLessThanATenthIsLeft) {
  const CertificateFacts facts = valid(T0, 100 * DAY_SECONDS);
  EXPECT_FALSE(renewal_overdue(facts, T0 + 90 * DAY_SECONDS));
  EXPECT_TRUE(renewal_overdue(facts, T0 + 90 * DAY_SECONDS + 1));
  EXPECT_TRUE(renewal_overdue(facts, T0 + 200 * DAY_SECONDS));
  EXPECT_EQ(days_left(facts, T0 + 90 * DAY_SECONDS + 1), 9);
  EXPECT_EQ(days_left(facts, T0 + 100 * DAY_SECONDS + 1), -1);
}

TEST(RenewalSchedule, FailuresBackOffAndA404WaitsADay) {
  const CertificateFacts facts = valid(T0, 825 * DAY_SECONDS);
  RenewalSchedule schedule;
  schedule.set_certificate(facts, 0.0);
  std::int64_t now = schedule.renew_at();
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 9; ++i) {
    schedule.attempt_failed(now, 503, 60);
    delays.push_back(schedule.next_attempt() - now);
    EXPECT_EQ(schedule.decide(now).step, RenewalStep::wait);
    now = schedule.next_attempt();
    EXPECT_EQ(schedule.decide(now).step, RenewalStep::renew);
  }
  EXPECT_EQ(delays, (std::vector<std::int64_t>{60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}));
  schedule.attempt_failed(now, 404, 60);
  EXPECT_EQ(schedule.next_attempt(), now + DAY_SECONDS);

  // A short-lived certificate never waits longer than a tenth of what is left.
  RenewalSchedule quick;
  quick.set_certificate(valid(T0, 30), 0.0);
  quick.attempt_failed(T0 + 20, 0, 60);
  EXPECT_EQ(quick.next_attempt(), T0 + 21);
  quick.attempt_failed(T0 + 29, 0, 60);
  EXPECT_EQ(quick.next_attempt(), T0 + 30);

  // A new certificate forgets the failures.
  schedule.set_certificate(valid(now, 825 * DAY_SECONDS), 0.0);
  EXPECT_EQ(schedule.failures(), 0);
}

TEST(RenewalSchedule, AnExpiredCertificateIsEnrolledAgainAtTheHeartbeatPace) {
  RenewalSchedule schedule;
  schedule.set_certificate(valid(T0, 90), 0.0);
  const std::int64_t after = T0 + 200;
  EXPECT_EQ(schedule.decide(after).step, RenewalStep::enrol_again);
  schedule.attempt_failed(after, 403, 60);
  EXPECT_EQ(schedule.decide(after + 59).step, RenewalStep::wait);
  EXPECT_EQ(schedule.decide(after + 60).step, RenewalStep::enrol_again);
}

TEST(RenewalSchedule, ASkewedClockStartsNothingAndWarnsOnceAnHour) {
  RenewalSchedule schedule;
  schedule.set_certificate(valid(T0, 90), 0.0);
  const std::int64_t local = T0 + 600;  // expired by this clock
  // Ten minutes fast: the certificate is still valid by the platform's clock.
  EXPECT_TRUE(schedule.observe_server_time(local - 600, local));
  EXPECT_FALSE(schedule.clock_trusted());
  EXPECT_EQ(schedule.decide(local).step, RenewalStep::hold);
  EXPECT_FALSE(schedule.observe_server_time(local + 10 - 600, local + 10));
  EXPECT_FALSE(schedule.observe_server_time(local + 3599 - 600, local + 3599));
  EXPECT_TRUE(schedule.observe_server_time(local + 3600 - 600, local + 3600));
  // Within five minutes: trusted, no warning, and the schedule runs again.
  EXPECT_FALSE(schedule.observe_server_time(local + 4000 - 299, local + 4000));
  EXPECT_TRUE(schedule.clock_trusted());
  EXPECT_EQ(schedule.decide(local + 4000).step, RenewalStep::enrol_again);
  // A certificate not yet valid by the local clock (a clock that is behind) starts nothing.
  RenewalSchedule behind;
  behind.set_certificate(valid(T0, 90), 0.0);
  EXPECT_EQ(behind.decide(T0 - 1).step, RenewalStep::hold);
  // Before any Date is seen the local clock is trusted.
  EXPECT_FALSE(behind.skew());
  EXPECT_TRUE(behind.clock_trusted());
}

}  // namespace
}  // namespace quorvin::identity
