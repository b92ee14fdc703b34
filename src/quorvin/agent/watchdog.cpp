// The agent's own watchdog: a monitor thread that compares the main loop's and the command
// thread's last signs of progress with their bounds.
#include "quorvin/agent/watchdog.hpp"

#include <cstdlib>
#include <utility>

#include "quorvin/common/logging.hpp"
#include "quorvin/os/service_host.hpp"

namespace quorvin {
namespace {

long long whole_seconds(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

// The default end of a stuck agent: its reason in the log (flushed, as nothing runs after it) and
// a failure status, without unwinding threads that are stuck.
void end_process(const std::string& reason) {
  const auto log = get_logger("quorvin.agent");
  log->error(
      "Watchdog: {} — exiting with code {} so that the service manager starts the agent "
      "again",
      reason, WATCHDOG_EXIT_CODE);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::_Exit(WATCHDOG_EXIT_CODE);
}

}  // namespace

Watchdog::Watchdog(WatchdogBounds bounds, OnStuck on_stuck, Notify notify,
                   std::optional<std::chrono::microseconds> manager_interval)
    : bounds_(bounds),
      on_stuck_(on_stuck ? std::move(on_stuck) : OnStuck(end_process)),
      notify_(notify ? std::move(notify) : Notify(notify_service_manager)),
      manager_interval_(manager_interval) {}

Watchdog::~Watchdog() { stop(); }

void Watchdog::start() {
  std::lock_guard hold(mutex_);
  if (thread_.joinable() || stopping_) return;
  loop_due_ = Clock::now() + bounds_.loop;
  thread_ = std::thread([this] { monitor(); });
}

void Watchdog::stop() {
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Watchdog::loop_pass(std::chrono::milliseconds planned_sleep) {
  std::lock_guard hold(mutex_);
  loop_due_ = Clock::now() + planned_sleep + bounds_.loop;
  loop_task_ = "its sleep";
}

void Watchdog::loop_task(std::string task) {
  std::lock_guard hold(mutex_);
  loop_task_ = std::move(task);
}

void Watchdog::command_started(std::string task) {
  std::lock_guard hold(mutex_);
  command_ = std::move(task);
  command_thread_ = std::this_thread::get_id();
  command_due_ = Clock::now() + bounds_.command;
}

void Watchdog::command_alive() {
  std::lock_guard hold(mutex_);
  if (command_ && command_thread_ == std::this_thread::get_id()) {
    command_due_ = Clock::now() + bounds_.command;
  }
}

void Watchdog::command_finished() {
  std::lock_guard hold(mutex_);
  command_.reset();
}

std::optional<std::string> Watchdog::stuck_reason(Clock::time_point now) const {
  std::lock_guard hold(mutex_);
  if (now > loop_due_) {
    return "the main loop has made no pass for " +
           std::to_string(whole_seconds(now - loop_due_ + bounds_.loop)) +
           " s beyond its planned sleep (last task: " + loop_task_ + ")";
  }
  if (command_ && now > command_due_) {
    return "the command thread has been inside " + *command_ + " for over " +
           std::to_string(whole_seconds(bounds_.command)) + " s without a sign of progress";
  }
  return std::nullopt;
}

void Watchdog::monitor() {
  // The service manager's watchdog is fed at half its interval, and only while nothing is stuck:
  // a monitor that is itself wedged then lets the manager end the process.
  const auto feed_every = manager_interval_
                              ? std::chrono::duration_cast<Clock::duration>(*manager_interval_ / 2)
                              : Clock::duration::max();
  const auto tick = std::min<Clock::duration>(bounds_.check_every, feed_every);
  auto next_feed = Clock::now();
  std::unique_lock hold(mutex_);
  while (!stopping_) {
    wake_.wait_for(hold, tick, [this] { return stopping_; });
    if (stopping_) break;
    hold.unlock();
    const auto now = Clock::now();
    if (const auto reason = stuck_reason(now)) {
      on_stuck_(*reason);
      hold.lock();
      break;  // once: a stand-in that returns ends the monitor
    }
    if (manager_interval_ && now >= next_feed) {
      notify_("WATCHDOG=1");
      next_feed = now + feed_every;
    }
    hold.lock();
  }
}

}  // namespace quorvin
