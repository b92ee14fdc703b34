#pragma once
// Running the agent under the system's service manager. On Windows a process that the service
// control manager started must connect to it, report its state and take STOP and SHUTDOWN as
// stop requests; everywhere else, and for a process started by hand, the agent just runs.
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace quorvin {

// Runs `body` and returns its exit status; `body` learns whether the service control manager
// started this process (a process without a console). On Windows, when it did, `body` runs on
// the service's thread while the calling thread serves
// the manager: the service reports RUNNING, a STOP or SHUTDOWN control becomes a stop request
// (see stop_signal), and the status `body` returns is reported with STOPPED (a non-zero one as
// a service-specific error, so the service's recovery actions apply). An exception from `body`
// is reported as status 1 and rethrown on the calling thread. Main thread, once per process.
int run_under_service_manager(const std::function<int(bool as_service)>& body);

// Whether what this process writes to its standard error can reach a reader, so that the agent
// logs there and needs no file. Always on Linux and macOS, whose supervisors keep it (journald,
// launchd's file) as a terminal shows it. On Windows not when the process has no standard error
// (a supervisor that started it detached, without handles), nor when it is a console that
// nobody can see: the console of a process in a window station without a display, which is
// where services and the programs they start run (NSSM gives the program it runs such a
// console and discards what it writes). A standard error redirected to a file or a pipe counts
// as read: whoever redirected it keeps it. Any thread; never fails.
bool standard_error_is_read();

// Tells a service manager that speaks the notification protocol (systemd's, through the
// datagram socket named by NOTIFY_SOCKET) one state line: "READY=1", "STOPPING=1",
// "WATCHDOG=1". Does nothing when the process was not given such a socket (started by hand, by
// another supervisor, or on a system without the protocol), and never waits for a manager that
// does not read (the line is then lost). Never throws; any thread.
void notify_service_manager(std::string_view state);

// How often the service manager wants "WATCHDOG=1" from this process: the WATCHDOG_USEC it set
// for this process (WATCHDOG_PID, when set, must name it), or nothing when it watches none.
// Never throws; any thread.
std::optional<std::chrono::microseconds> service_watchdog_interval();

}  // namespace quorvin
