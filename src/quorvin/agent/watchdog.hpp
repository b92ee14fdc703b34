#pragma once
// The agent's own watchdog: ends a process whose main loop or command thread has stopped making
// progress, so that the service manager starts it again, and feeds the service manager's watchdog
// while both go on.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorvin {

// The exit status of a process the watchdog ended: a failure, so that systemd's Restart=, launchd's
// KeepAlive and the Windows service's recovery actions all start the agent again.
inline constexpr int WATCHDOG_EXIT_CODE = 70;

struct WatchdogBounds {
  // How long the main loop may overrun the sleep it planned before its next pass.
  std::chrono::milliseconds loop{std::chrono::minutes(10)};
  // How long one command may stay in hand without a sign that it is at work (command_alive).
  std::chrono::milliseconds command{std::chrono::minutes(10)};
  // How often the monitor looks.
  std::chrono::milliseconds check_every{std::chrono::seconds(1)};
};

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  // Called once, on the monitor's thread, with the reason, when a thread is stuck; the default
  // logs the reason and ends the process with WATCHDOG_EXIT_CODE.
  using OnStuck = std::function<void(const std::string& reason)>;
  // Sends one line to the service manager; the default is notify_service_manager.
  using Notify = std::function<void(std::string_view state)>;

  // The service manager's watchdog, when it keeps one (service_watchdog_interval), is fed at half
  // its interval. Nothing runs until start().
  explicit Watchdog(WatchdogBounds bounds = {}, OnStuck on_stuck = {}, Notify notify = {},
                    std::optional<std::chrono::microseconds> manager_interval = std::nullopt);
  ~Watchdog();  // stop()
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the monitor's thread; the main loop counts as having just made a pass (with no
  // planned sleep). Main thread, once.
  void start();
  // Ends the monitor's thread (within one check). Any thread but the monitor's; idempotent.
  void stop();

  // The main loop finished a pass and now sleeps up to `planned_sleep` before the next. Main
  // thread.
  void loop_pass(std::chrono::milliseconds planned_sleep);
  // The main loop begins `task` (a duty's name, for the watchdog's reason). Main thread.
  void loop_task(std::string task);
  // The command thread took a command in hand (`task` names it in the watchdog's reason), shows
  // that the command is still at work (a transfer asks every 100 ms whether to stop; each time
  // counts), or left it. command_alive counts only on the thread that started the command.
  void command_started(std::string task);
  void command_alive();
  void command_finished();

  // Why the agent counts as stuck at `now`, or nothing while both threads make progress. Any
  // thread.
  std::optional<std::string> stuck_reason(Clock::time_point now) const;

 private:
  void monitor();

  const WatchdogBounds bounds_;
  const OnStuck on_stuck_;
  const Notify notify_;
  const std::optional<std::chrono::microseconds> manager_interval_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Clock::time_point loop_due_;  // the latest time the next pass may end
  std::string loop_task_ = "the start";
  std::optional<std::string> command_;
  std::thread::id command_thread_;
  Clock::time_point command_due_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvin
