// The agent's own watchdog: when it calls a thread stuck, what it tells the service manager, and
// the end of a stuck process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvin/agent/agent.hpp"
#include "quorvin/agent/watchdog.hpp"
#include "support/expected.hpp"
#include "support/temp_dir.hpp"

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

// A service manager's notification socket (an abstract name) that reads every line as it comes,
// for the life of the object, and the watchdog interval it asks for.
class FakeServiceManager {
 public:
  explicit FakeServiceManager(std::chrono::microseconds interval) {
    const std::string name = "@quorvin-watchdog-test-" + std::to_string(::getpid());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    address.sun_path[0] = '\0';
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    timeval wait{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    reader_ = std::thread([this] {
      char buffer[256];
      while (!done_.load()) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        std::lock_guard hold(mutex_);
        lines_.emplace_back(buffer, static_cast<std::size_t>(n));
      }
    });
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    ::setenv("WATCHDOG_USEC", std::to_string(interval.count()).c_str(), 1);
  }
  ~FakeServiceManager() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    done_ = true;
    reader_.join();
    ::close(fd_);
  }
  // Every line received so far, in order.
  std::vector<std::string> lines() const {
    std::lock_guard hold(mutex_);
    return lines_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

// A duty of the main loop that hangs is named in the watchdog's reason; the service manager hears
// READY once the start is done, WATCHDOG while the loop goes round, nothing more once it is
// stuck, and STOPPING at the end.
TEST(AgentWatchdog, AHungDutyIsNamedAndTheManagerIsFedOnlyWhileTheLoopGoesRound) {
  test_support::TempDataDir data;
  QuorvinConfig config;
  config.device_id = "dev-1";
  config.api_url = "https://127.0.0.1:1";  // nothing listens: enrolment fails at once
  config.update_manifest_base_url = "https://127.0.0.1:1/downloads/quorvin";
  config.telemetry_interval = 0;  // every pass
  FakeServiceManager manager(std::chrono::microseconds(40ms));

  std::unique_ptr<QuorvinAgent> agent;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::string reason;
  std::vector<std::string> lines_when_stuck;
  int passes = 0;
  AgentSeams seams = test_support::quiet_seams();
  seams.watchdog = WatchdogBounds{300ms, 10min, 10ms};
  seams.sleep = [](double seconds) {
    std::this_thread::sleep_for(
        std::min(std::chrono::duration<double>(seconds), std::chrono::duration<double>(0.02)));
  };
  seams.collect_metrics = [&] {
    if (++passes == 10) {
      std::unique_lock hold(mutex);
      changed.wait(hold, [&] { return released; });
    }
    return Json::object();
  };
  seams.on_stuck = [&](const std::string& why) {
    std::this_thread::sleep_for(50ms);  // the reader takes what was sent before
    lines_when_stuck = manager.lines();
    std::lock_guard hold(mutex);
    reason = why;
    released = true;
    agent->request_stop();
    changed.notify_all();
  };
  agent = std::make_unique<QuorvinAgent>(config, seams);
  agent->start();

  EXPECT_NE(reason.find("the main loop has made no pass"), std::string::npos) << reason;
  EXPECT_NE(reason.find("the telemetry"), std::string::npos) << reason;
  ASSERT_GE(lines_when_stuck.size(), 2u);
  const auto ready = std::find(lines_when_stuck.begin(), lines_when_stuck.end(), "READY=1");
  EXPECT_NE(ready, lines_when_stuck.end());
  EXPECT_GE(std::count(lines_when_stuck.begin(), lines_when_stuck.end(), "WATCHDOG=1"), 2);
  // Stuck for 300 ms at a 20 ms pace: none in its last stretch.
  EXPECT_EQ(lines_when_stuck.back(), "WATCHDOG=1");
  std::this_thread::sleep_for(100ms);  // what is on its way
  const auto lines = manager.lines();
  ASSERT_GT(lines.size(), lines_when_stuck.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(lines_when_stuck.size()),
                                     lines.end()),
            std::vector<std::string>{"STOPPING=1"});
}

// A command that hangs is named in the reason.
TEST(AgentWatchdog, AHungCommandIsNamed) {
  test_support::TempDataDir data;
  QuorvinConfig config;
  config.device_id = "dev-1";
  config.api_url = "https://127.0.0.1:1";
  config.update_manifest_base_url = "https://127.0.0.1:1/downloads/quorvin";
  std::unique_ptr<QuorvinAgent> agent;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::string reason;
  AgentSeams seams = test_support::quiet_seams();
  seams.watchdog = WatchdogBounds{10min, 200ms, 10ms};
  seams.sleep = [](double) { std::this_thread::sleep_for(20ms); };
  seams.on_stuck = [&](const std::string& why) {
    std::lock_guard hold(mutex);
    reason = why;
    released = true;
    agent->request_stop();
    changed.notify_all();
  };
  agent = std::make_unique<QuorvinAgent>(config, seams);
  // The PONG's publish hangs until the watchdog has spoken.
  agent->mqtt_client().set_publish_recorder_for_testing([&](const std::string& type, const Json&) {
    if (type != "PONG") return;
    std::unique_lock hold(mutex);
    changed.wait(hold, [&] { return released; });
  });
  std::thread command([&] {
    std::this_thread::sleep_for(100ms);
    agent->mqtt_client().deliver_for_testing(R"({"type": "ping", "request_id": "r-1"})");
  });
  agent->start();
  command.join();
  EXPECT_NE(reason.find("the command thread has been inside PING"), std::string::npos) << reason;
}

// A pushed UPDATE that waits for a periodic check's staging is at work while that staging's
// transfer shows progress, and is named once the holder shows none.
TEST(AgentWatchdog, AnUpdateWaitingForAStagingIsAtWorkOnlyWhileTheStagingProgresses) {
  test_support::TempDataDir data;
  QuorvinConfig config;
  config.device_id = "dev-1";
  config.api_url = "https://127.0.0.1:1";
  config.update_manifest_base_url = "https://127.0.0.1:1/downloads/quorvin";
  std::unique_ptr<QuorvinAgent> agent;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::string reason;
  Clock::time_point progress_ended{};
  Clock::time_point stuck_at{};
  AgentSeams seams = test_support::quiet_seams();
  seams.watchdog = WatchdogBounds{10min, 300ms, 10ms};
  seams.sleep = [](double) { std::this_thread::sleep_for(20ms); };
  seams.on_stuck = [&](const std::string& why) {
    std::lock_guard hold(mutex);
    reason = why;
    stuck_at = Clock::now();
    released = true;
    agent->request_stop();
    changed.notify_all();
  };
  agent = std::make_unique<QuorvinAgent>(config, seams);
  std::atomic<bool> holding{false};
  // The stand-in for a periodic check: it stages (holds the lock) with a transfer that shows
  // progress for five times the command's bound, then none, until the watchdog has spoken.
  std::thread check([&] {
    std::unique_lock staging(agent->staging_for_testing());
    holding = true;
    for (const auto until = Clock::now() + 1500ms; Clock::now() < until;) {
      agent->update_should_stop_for_testing();
      std::this_thread::sleep_for(50ms);
    }
    {
      std::unique_lock hold(mutex);
      progress_ended = Clock::now();
      changed.wait(hold, [&] { return released; });
    }
  });
  std::thread command([&] {
    while (!holding.load()) std::this_thread::sleep_for(5ms);
    agent->mqtt_client().deliver_for_testing(
        R"({"type": "update", "command_id": "c-1", "payload": {"version": "9.9.9"}})");
  });
  agent->start();
  command.join();
  check.join();
  EXPECT_NE(reason.find("the command thread has been inside UPDATE"), std::string::npos) << reason;
  EXPECT_GT(stuck_at, progress_ended) << "named while the staging it waited for made progress";
}

}  // namespace
}  // namespace quorvin
