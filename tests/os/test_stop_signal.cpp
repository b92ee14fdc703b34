// Stop requests and the run they stop.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "quorvin/os/stop_signal.hpp"

namespace quorvin {
namespace {

// A service STOP can come while the agent is still starting, before it watches: that run
// still stops, and the request is reported once.
TEST(StopSignal, ARequestBeforeTheWatchStopsTheRun) {
  std::atomic<bool> running{true};
  stop_signal::request(SIGTERM);
  stop_signal::watch(&running);
  EXPECT_FALSE(running.load());
  EXPECT_EQ(stop_signal::take(), SIGTERM);
  stop_signal::unwatch(&running);

  std::atomic<bool> next{true};
  stop_signal::watch(&next);
  EXPECT_TRUE(next.load());
  stop_signal::request(SIGINT);
  EXPECT_FALSE(next.load());
  EXPECT_EQ(stop_signal::take(), SIGINT);
  EXPECT_EQ(stop_signal::take(), 0);
  stop_signal::unwatch(&next);
}

}  // namespace
}  // namespace quorvin
