// Stop requests on POSIX systems: the SIGINT and SIGTERM handler only records the signal, clears
// the watched flag and wakes a sleeper through a pipe; the main thread logs it. Other threads
// wake the sleeper through the same pipe.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>

#include "quorvin/os/stop_signal.hpp"

namespace quorvin::stop_signal {

namespace {

struct Watch {
  std::atomic<int> signal_number{0};
  std::atomic<std::atomic<bool>*> run_flag{nullptr};
  int pipe_read = -1;
  int pipe_write = -1;

  Watch() {
    int fds[2];
    if (::pipe(fds) == 0) {
      for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
      }
      pipe_read = fds[0];
      pipe_write = fds[1];
    }
  }
};

Watch& state() {
  static Watch watch;
  return watch;
}

// Async-signal-safe: one byte into the non-blocking pipe. A full pipe already wakes a sleeper.
void wake_sleeper(const Watch& watch) {
  const char byte = 1;
  [[maybe_unused]] auto ignored = ::write(watch.pipe_write, &byte, 1);
}

extern "C" void on_stop_signal(int signum) {
  auto& watch = state();
  watch.signal_number.store(signum);
  if (auto* flag = watch.run_flag.load()) flag->store(false);
  wake_sleeper(watch);
}

}  // namespace

void watch(std::atomic<bool>* run_flag) {
  auto& watch = state();
  watch.run_flag.store(run_flag);
  // A request made before the watch and not yet taken (a service STOP while the agent was
  // starting) stops this run too.
  if (watch.signal_number.load() != 0) run_flag->store(false);
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
}

void unwatch(std::atomic<bool>* run_flag) {
  state().run_flag.compare_exchange_strong(run_flag, nullptr);
}

void request(int signum) { on_stop_signal(signum); }

int take() { return state().signal_number.exchange(0); }

void wake() { wake_sleeper(state()); }

void sleep(double seconds) {
  const int pipe_read = state().pipe_read;
  pollfd fd{pipe_read, POLLIN, 0};
  const double bounded = std::min(std::max(seconds, 0.0), 1e6);
  if (::poll(&fd, 1, static_cast<int>(std::ceil(bounded * 1000))) > 0) {
    char buffer[16];
    while (::read(pipe_read, buffer, sizeof buffer) > 0) {
    }
  }
}

}  // namespace quorvin::stop_signal
