// The agent's own watchdog: when it calls a thread stuck, what it tells the service manager, and
// the end of a stuck process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvin/agent/watchdog.hpp"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using Clock = Watchdog::Clock;

// The loop's bound runs from the end of the sleep it planned; a command's from its start or its
// last sign of work on its own thread; a finished command counts no longer.
TEST(Watchdog, CallsAThreadStuckOnlyPastItsBound) {
  Watchdog watchdog(WatchdogBounds{1min, 2min, 1s}, [](const std::string&) {});
  watchdog.start();
  watchdog.loop_pass(5min);
  watchdog.loop_task("heartbeat");
  const auto now = Clock::now();
  EXPECT_FALSE(watchdog.stuck_reason(now + 5min + 59s));
  const auto loop = watchdog.stuck_reason(now + 6min + 1s);
  ASSERT_TRUE(loop);
  EXPECT_NE(loop->find("main loop"), std::string::npos) << *loop;
  EXPECT_NE(loop->find("heartbeat"), std::string::npos) << *loop;

  watchdog.loop_pass(1h);
  watchdog.command_started("UPDATE");
  EXPECT_FALSE(watchdog.stuck_reason(Clock::now() + 1min));
  const auto command = watchdog.stuck_reason(Clock::now() + 2min + 1s);
  ASSERT_TRUE(command);
  EXPECT_NE(command->find("command thread"), std::string::npos) << *command;
  EXPECT_NE(command->find("UPDATE"), std::string::npos) << *command;

  std::thread([&] { watchdog.command_alive(); }).join();  // another thread's sign counts not
  EXPECT_TRUE(watchdog.stuck_reason(Clock::now() + 2min + 1s));
  watchdog.command_alive();
  EXPECT_FALSE(watchdog.stuck_reason(Clock::now() + 1min + 59s));
  watchdog.command_finished();
  EXPECT_FALSE(watchdog.stuck_reason(Clock::now() + 59min));
}

// The monitor calls the stand-in once with the reason, and feeds the service manager's watchdog
// at half its interval only until then.
TEST(Watchdog, MonitorReportsOnceAndFeedsTheManagerOnlyWhileNothingIsStuck) {
  std::mutex mutex;
  std::vector<std::string> reasons, lines;
  std::atomic<bool> stuck{false};
  Watchdog watchdog(
      WatchdogBounds{200ms, 10min, 10ms},
      [&](const std::string& reason) {
        std::lock_guard hold(mutex);
        reasons.push_back(reason);
        stuck = true;
      },
      [&](std::string_view line) {
        std::lock_guard hold(mutex);
        lines.emplace_back(line);
      },
      std::chrono::microseconds(40ms));
  watchdog.start();
  const auto began = Clock::now();
  while (Clock::now() - began < 150ms) {
    watchdog.loop_pass(0ms);
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard hold(mutex);
    EXPECT_TRUE(reasons.empty());
    EXPECT_GE(lines.size(), 3u);
    EXPECT_LE(lines.size(), 12u);
    for (const auto& line : lines) EXPECT_EQ(line, "WATCHDOG=1");
  }
  while (!stuck.load() && Clock::now() - began < 10s) std::this_thread::sleep_for(5ms);
  std::size_t fed;
  {
    std::lock_guard hold(mutex);
    ASSERT_EQ(reasons.size(), 1u);
    fed = lines.size();
  }
  std::this_thread::sleep_for(150ms);
  watchdog.stop();
  std::lock_guard hold(mutex);
  EXPECT_EQ(reasons.size(), 1u);
  EXPECT_EQ(lines.size(), fed) << "fed the manager after the loop was stuck";
}

// Without a stand-in, a stuck command ends the process with the watchdog's failure status and
// the reason in the log.
TEST(Watchdog, AStuckCommandEndsTheProcessWithAFailureStatus) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    Watchdog watchdog(WatchdogBounds{10min, 100ms, 10ms});
    watchdog.start();
    watchdog.command_started("REBOOT");
    std::this_thread::sleep_for(10s);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), WATCHDOG_EXIT_CODE);
  EXPECT_NE(output.find("Watchdog: the command thread has been inside REBOOT"), std::string::npos)
      << output;
}

}  // namespace
}  // namespace quorvin
