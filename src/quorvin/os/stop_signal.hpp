#pragma once
// Stop requests from outside the process: SIGINT and SIGTERM on POSIX systems, console control
// events (Ctrl+C, Ctrl+Break, close, shutdown) on Windows. One watch per process.
#include <atomic>

namespace quorvin::stop_signal {

// Installs the handlers (once) and lets a later request clear `run_flag`; a request recorded
// before and not yet taken clears it at once. `run_flag` is not owned and must outlive the watch
// (see `unwatch`). Main thread.
void watch(std::atomic<bool>* run_flag);

// Stops clearing `run_flag` if it is still the flag being watched; the handlers stay installed
// and only record requests from then on. Any thread.
void unwatch(std::atomic<bool>* run_flag);

// Records a stop request from inside the process as if signal `signum` had arrived (the
// Windows service manager's STOP): clears the watched flag and wakes a sleeper. Any thread.
void request(int signum);

// The number of the signal received since the last call (SIGINT or SIGTERM; a Windows console
// event is reported as the signal it stands for), or 0 when there was none. Clears it.
int take();

// Wakes a thread in sleep() (or the next one to enter it) without recording a stop request: the
// sleeper's owner has something new to look at. Wake-ups do not queue up: many before one
// sleep() end only that one. Never blocks; any thread.
void wake();

// Waits up to `seconds` (at most a million; none when 0 or less), returning early when a stop
// request or a wake() arrives, also one that came since the last sleep() ended. Meant for one
// sleeping thread at a time: a wake-up ends only one sleep. Any thread.
void sleep(double seconds);

}  // namespace quorvin::stop_signal
