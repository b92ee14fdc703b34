// The wait between connection attempts: its steps double from the first delay up to the cap,
// and the wait itself is drawn from the whole step, from none at all to the step. And the
// random order of the broker's addresses.
#include "quorvin/mqtt/backoff.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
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

// The broker's addresses in a random order: each draw picks the address for the last place still
// open, and the real draw gives every order of three addresses.
TEST(Shuffle, EachDrawPicksTheNextPlaceAndEveryOrderComes) {
  std::vector<std::string> items = {"a", "b", "c", "d"};
  std::vector<std::int64_t> asked;
  const std::vector<std::int64_t> draws = {0, 5, 0};  // 5 is out of range: clamped to 2
  std::size_t next = 0;
  shuffle(items, [&](std::int64_t upper) {
    asked.push_back(upper);
    return draws[next++];
  });
  EXPECT_EQ(asked, (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(items, (std::vector<std::string>{"b", "d", "c", "a"}));

  std::set<std::vector<std::string>> orders;
  for (int k = 0; k < 300; ++k) {
    std::vector<std::string> three = {"x", "y", "z"};
    shuffle(three, random_up_to);
    orders.insert(three);
  }
  EXPECT_EQ(orders.size(), 6u);
  std::vector<std::string> none;
  shuffle(none, random_up_to);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace quorvin::mqtt
