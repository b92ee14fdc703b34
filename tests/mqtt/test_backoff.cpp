// The wait between connection attempts: its steps double from the first delay up to the cap,
// and the wait itself is drawn from the whole step, from none at all to the step.
#include "quorvin/mqtt/backoff.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace quorvin::mqtt {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(Backoff, StepsDoubleUpToTheCap) {
  struct Case {
    milliseconds first, cap;
    int retries;
    milliseconds step;
  };
  const std::vector<Case> cases = {
      {1000ms, 60000ms, 0, 1000ms},     {1000ms, 60000ms, 1, 2000ms},
      {1000ms, 60000ms, 5, 32000ms},    {1000ms, 60000ms, 6, 60000ms},
      {1000ms, 60000ms, 1000, 60000ms},                       // no overflow however long the run
      {1000ms, 1500ms, 1, 1500ms},      {0ms, 10ms, 0, 1ms},  // at least 1 ms
      {500ms, 100ms, 3, 500ms},  // a cap below the first delay is the first delay
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_step(c.first, c.cap, c.retries), c.step)
        << c.first.count() << " " << c.cap.count() << " " << c.retries;
  }
}

// A run of failures with the shipped timings, each draw scripted: the draw is asked for the
// whole step, and what it returns is the wait (kept inside the step).
TEST(Backoff, TheWaitIsAFullJitterDrawFromTheStep) {
  struct Draw {
    int retries;
    std::int64_t drawn;
    std::int64_t asked, wait;
  };
  const std::vector<Draw> draws = {
      {0, 0, 1000, 0},        // the first retry may come at once
      {0, 1000, 1000, 1000},  // or after the whole first delay
      {1, 1234, 2000, 1234},    {3, 7999, 8000, 7999}, {7, 60000, 60000, 60000},  // capped
      {7, 90000, 60000, 60000},  // a draw beyond the step stays within it
      {2, -5, 4000, 0},
  };
  for (const Draw& d : draws) {
    std::int64_t asked = -1;
    const auto wait = retry_delay(1000ms, 60000ms, d.retries, [&](std::int64_t upper) {
      asked = upper;
      return d.drawn;
    });
    EXPECT_EQ(asked, d.asked) << d.retries;
    EXPECT_EQ(wait, milliseconds(d.wait)) << d.retries;
  }
}

// The real draw covers the whole step, the bottom half included, and never leaves it.
TEST(Backoff, TheRealDrawSpreadsOverTheWholeStep) {
  std::set<std::int64_t> tenths;
  for (int k = 0; k < 2000; ++k) {
    const auto value = random_up_to(999);
    ASSERT_GE(value, 0);
    ASSERT_LE(value, 999);
    tenths.insert(value / 100);
  }
  EXPECT_EQ(tenths.size(), 10u);
  EXPECT_EQ(random_up_to(0), 0);
}

}  // namespace
}  // namespace quorvin::mqtt
