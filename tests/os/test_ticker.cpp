// The ticker behind the Windows service's progress reports while it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quorvin/os/ticker.hpp"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ticks come at the pace asked for (a second start changes nothing), and none after stop,
// which also holds off any later start.
TEST(Ticker, TicksAtItsPaceUntilStoppedAndNeverAfter) {
  std::atomic<int> ticks{0};
  Ticker ticker;
  const auto began = Clock::now();
  ticker.start(50ms, [&] { ++ticks; });
  ticker.start(1ms, [&] { ticks += 1000; });
  while (ticks.load() < 4 && Clock::now() - began < 10s) std::this_thread::sleep_for(5ms);
  ticker.stop();
  const int at_stop = ticks.load();
  EXPECT_GE(at_stop, 4);
  EXPECT_LT(at_stop, 1000) << "the second start ticked";
  EXPECT_GE(Clock::now() - began, 200ms) << "four ticks came faster than four intervals";
  ticker.start(1ms, [&] { ++ticks; });
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(ticks.load(), at_stop);
}

// A stop does not wait out the interval; a ticker never started stops as well.
TEST(Ticker, StopEndsTheWaitAtOnce) {
  std::atomic<int> ticks{0};
  {
    Ticker ticker;
    ticker.start(std::chrono::hours(1), [&] { ++ticks; });
    const auto asked = Clock::now();
    ticker.stop();
    EXPECT_LT(Clock::now() - asked, 1s);
  }
  Ticker idle;
  idle.stop();
  EXPECT_EQ(ticks.load(), 0);
}

}  // namespace
}  // namespace quorvin
