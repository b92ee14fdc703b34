// Stop requests on Windows: console control events. The handler runs on a thread the system
// starts; it records the request, clears the watched flag and wakes a sleeper through an event.
// Other threads wake the sleeper through the same event.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "quorvin/os/system_windows.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>

#include "quorvin/os/stop_signal.hpp"

namespace quorvin::stop_signal {

namespace {

struct Watch {
  std::atomic<int> signal_number{0};
  std::atomic<std::atomic<bool>*> run_flag{nullptr};
  std::atomic<bool> installed{false};
  // Auto-reset: one wake per request; requests before a sleep wake that sleep.
  HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

Watch& state() {
  static Watch watch;
  return watch;
}

void record(int signum) {
  auto& watch = state();
  watch.signal_number.store(signum);
  if (auto* flag = watch.run_flag.load()) flag->store(false);
  if (watch.wake != nullptr) ::SetEvent(watch.wake);
}

BOOL WINAPI on_console_control(DWORD type) {
  int signum = 0;
  switch (type) {
    case CTRL_C_EVENT:
      signum = SIGINT;
      break;
    case CTRL_BREAK_EVENT:
      signum = SIGTERM;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // The system ends the process as soon as this handler returns, so it never returns
      // while an agent is running: the main thread finishes its stop and exits with its own
      // status (the system's grace period still bounds the wait).
      const bool running = state().run_flag.load() != nullptr;
      record(SIGTERM);
      if (running) ::Sleep(INFINITE);
      return TRUE;
    }
    default:
      return FALSE;
  }
  record(signum);
  return TRUE;
}

}  // namespace

void watch(std::atomic<bool>* run_flag) {
  auto& watch = state();
  watch.run_flag.store(run_flag);
  // A request made before the watch and not yet taken (a service STOP while the agent was
  // starting) stops this run too.
  if (watch.signal_number.load() != 0) run_flag->store(false);
  if (!watch.installed.exchange(true)) ::SetConsoleCtrlHandler(on_console_control, TRUE);
}

void unwatch(std::atomic<bool>* run_flag) {
  state().run_flag.compare_exchange_strong(run_flag, nullptr);
}

void request(int signum) { record(signum); }

int take() { return state().signal_number.exchange(0); }

void wake() {
  if (HANDLE wake = state().wake; wake != nullptr) ::SetEvent(wake);
}

void sleep(double seconds) {
  const double bounded = std::min(std::max(seconds, 0.0), 1e6);
  const auto milliseconds = static_cast<DWORD>(std::ceil(bounded * 1000));
  HANDLE wake = state().wake;
  if (wake == nullptr) {
    ::Sleep(milliseconds);
    return;
  }
  ::WaitForSingleObject(wake, milliseconds);
}

}  // namespace quorvin::stop_signal
