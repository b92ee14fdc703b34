// Running the agent as a Windows service: the service control protocol around the agent's run.
// The calling thread serves the control manager (StartServiceCtrlDispatcher); the agent runs
// on the service's thread, and STOP and SHUTDOWN become stop requests. While the agent stops,
// a ticker reports STOP_PENDING with a new checkpoint every second, so that the manager sees the
// stop progress within its short wait hint. Also whether the standard error reaches anyone.
#include "quorvin/os/system_windows.hpp"

#include <chrono>
#include <csignal>
#include <exception>
#include <mutex>

#include "quorvin/os/service_host.hpp"
#include "quorvin/os/stop_signal.hpp"
#include "quorvin/os/ticker.hpp"

namespace quorvin {

namespace {

struct Service {
  const std::function<int(bool)>* body = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mutex;  // guards status: the dispatcher's and the service's threads both report
  SERVICE_STATUS status{};
  int exit_code = 0;
  std::exception_ptr failure;
  Ticker stop_progress;  // STOP_PENDING again each second from STOP until STOPPED
};

// How long the manager is told to wait for the next report while the agent stops; each report
// comes within a third of it.
constexpr DWORD kStopWaitHint = 3000;
constexpr std::chrono::milliseconds kStopReportInterval{1000};

Service& service() {
  static Service state;
  return state;
}

wchar_t kServiceName[] = L"";  // a process of its own: the manager ignores the name

// Reports `state` (with `exit_code` for STOPPED) unless STOPPED was reported already. Either
// thread.
void report(DWORD state, DWORD wait_hint = 0, int exit_code = 0) {
  auto& self = service();
  std::lock_guard hold(self.mutex);
  if (self.status.dwCurrentState == SERVICE_STOPPED) return;
  if (exit_code != 0) {
    self.status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    self.status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
  }
  self.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  self.status.dwCurrentState = state;
  self.status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  self.status.dwWaitHint = wait_hint;
  if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
    self.status.dwCheckPoint = 0;
  } else {
    ++self.status.dwCheckPoint;
  }
  if (self.handle != nullptr) ::SetServiceStatus(self.handle, &self.status);
}

// The control handler (the dispatcher's thread).
DWORD WINAPI on_control(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING, kStopWaitHint);
      service().stop_progress.start(kStopReportInterval,
                                    [] { report(SERVICE_STOP_PENDING, kStopWaitHint); });
      stop_signal::request(SIGTERM);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The service's thread: runs the agent between RUNNING and STOPPED.
void WINAPI service_main(DWORD, LPWSTR*) {
  auto& self = service();
  self.handle = ::RegisterServiceCtrlHandlerExW(kServiceName, on_control, nullptr);
  if (self.handle == nullptr) {
    self.exit_code = 1;
    return;
  }
  report(SERVICE_START_PENDING, 10000);
  report(SERVICE_RUNNING);
  try {
    self.exit_code = (*self.body)(true);
  } catch (...) {
    self.failure = std::current_exception();
    self.exit_code = 1;
  }
  // No STOP_PENDING after STOPPED: the manager may end the process once it has STOPPED.
  self.stop_progress.stop();
  report(SERVICE_STOPPED, 0, self.exit_code);
}

}  // namespace

int run_under_service_manager(const std::function<int(bool as_service)>& body) {
  auto& self = service();
  self.body = &body;
  SERVICE_TABLE_ENTRYW table[] = {{kServiceName, service_main}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    // Not started by the control manager (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT): a console
    // program, by hand or under another supervisor.
    return body(false);
  }
  if (self.failure) std::rethrow_exception(self.failure);
  return self.exit_code;
}

bool standard_error_is_read() {
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  const DWORD type = ::GetFileType(error);
  // A value that names no open handle (one the parent closed, say).
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return false;
  if (type != FILE_TYPE_CHAR) return true;  // a file or a pipe: redirected by whoever reads it
  // A console: seen only in a window station with a display (a person's). A console window
  // alone says nothing, since NSSM allocates one in the service's station for its program.
  HWINSTA station = ::GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  if (station == nullptr ||
      !::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) {
    return true;  // nothing known against it: the console is kept
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

// The service control manager has no notification datagrams: its own protocol (above) reports
// the service's state, and its recovery actions restart a process that ends with a failure.
void notify_service_manager(std::string_view) {}

std::optional<std::chrono::microseconds> service_watchdog_interval() { return std::nullopt; }

}  // namespace quorvin
