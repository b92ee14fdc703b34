// Starting external tools on Windows: CreateProcessW with a command line quoted by the standard
// rules, only the child's own standard handles inherited, and a job object so a time-out or a
// stop ends the tool together with anything it started.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "quorvin/os/system_windows.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/common/text.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/os/windows_files.hpp"

namespace quorvin {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string system_message(DWORD error) {
  char* buffer = nullptr;
  const DWORD size = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = size ? std::string(buffer, size) : "error " + std::to_string(error);
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

using windows_files::Handle;

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

bool names_a_path(const std::string& name) {
  return name.find_first_of("\\/:") != std::string::npos;
}

std::wstring program_path(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) throw RuntimeError("No program to start");
  if (names_a_path(argv[0])) return widen(argv[0]);
  if (auto found = find_program(argv[0])) return found->wstring();
  throw FileNotFoundError(errno_message(ENOENT, argv[0]));
}

HANDLE open_null(bool for_writing) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

struct Started {
  Handle process;
  Handle job;
};

// Starts the program with standard input from NUL and standard output (and error) to
// `output`, or to NUL when it is null. With `in_job`, the child runs in a job object that
// ends everything in it when the job is closed.
Started spawn(const std::vector<std::string>& argv, HANDLE output, bool merge_stderr, bool in_job) {
  const std::wstring application = program_path(argv);
  const std::string& path = argv[0];  // for messages
  std::wstring command_line = widen(windows_command_line(argv));

  Handle input(open_null(false));
  Handle null_output;
  if (!output || !merge_stderr) null_output.reset(open_null(true));
  HANDLE out = output ? output : null_output.get();
  HANDLE err = (output && merge_stderr) ? output : null_output.get();

  // Hand the child exactly these handles, so concurrent starts never leak pipes into each
  // other's children.
  HANDLE inherited[3] = {input.get(), out, err};
  const DWORD inherited_count = (out == err) ? 2 : 3;
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_buffer(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size) ||
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
    throw RuntimeError("Cannot start " + quoted_form(path) + ": " +
                       system_message(::GetLastError()));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attributes;

  Started started;
  if (in_job) {
    started.job.reset(::CreateJobObjectW(nullptr, nullptr));
    if (started.job.valid()) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      ::SetInformationJobObject(started.job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof(limits));
    }
  }

  PROCESS_INFORMATION info{};
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                      (in_job ? CREATE_SUSPENDED : 0);
  const BOOL ok = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                   flags, nullptr, nullptr, &startup.StartupInfo, &info);
  const DWORD error = ok ? 0 : ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!ok) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      throw FileNotFoundError(errno_message(ENOENT, path));
    }
    throw RuntimeError("Cannot start " + quoted_form(path) + ": " + system_message(error));
  }
  started.process.reset(info.hProcess);
  Handle thread(info.hThread);
  if (in_job) {
    if (started.job.valid()) ::AssignProcessToJobObject(started.job.get(), info.hProcess);
    ::ResumeThread(info.hThread);
  }
  return started;
}

// Ends the process's job (or the process alone) and waits for it to be gone.
void end_started(Started& started) {
  if (started.job.valid()) {
    ::TerminateJobObject(started.job.get(), 1);
  } else {
    ::TerminateProcess(started.process.get(), 1);
  }
  ::WaitForSingleObject(started.process.get(), INFINITE);
}

// Waits for the process; when the time-out runs out or the caller's stop request comes (asked
// every 50 ms), ends it, waits for that and notes why in `result`.
int wait_for(Started& started, const ProcessOptions& options, ProcessResult& result) {
  using Clock = std::chrono::steady_clock;
  const bool watch_stop = static_cast<bool>(options.should_stop);
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  for (;;) {
    DWORD wait_ms = watch_stop ? 50 : INFINITE;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = static_cast<DWORD>(std::clamp<long long>(left, 0, watch_stop ? 50 : 0x7fffffff));
    }
    if (::WaitForSingleObject(started.process.get(), wait_ms) != WAIT_TIMEOUT) break;
    const bool stop = watch_stop && options.should_stop();
    if (stop || (deadline && Clock::now() >= *deadline)) {
      (stop ? result.stopped : result.timed_out) = true;
      end_started(started);
      return -1;
    }
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(started.process.get(), &code)) return -1;
  return static_cast<int>(code);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (options.should_stop && options.should_stop()) {
    result.stopped = true;
    return result;
  }
  if (!options.capture_output) {
    Started started = spawn(argv, nullptr, false, true);
    result.exit_code = wait_for(started, options, result);
    return result;
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr, write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) {
    throw RuntimeError("CreatePipe: " + system_message(::GetLastError()));
  }
  Handle read_end(read_raw), write_end(write_raw);
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

  Started started = spawn(argv, write_end.get(), options.merge_stderr, true);
  write_end.reset();

  // The pipe is drained on a thread of its own so a chatty tool never blocks on a full pipe
  // while the time-out is being watched.
  std::string output;
  std::thread reader([&output, handle = read_end.get()] {
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0)
      output.append(buffer, n);
  });
  result.exit_code = wait_for(started, options, result);
  // Ending the job closed every write end of the pipe, so the reader sees its end.
  reader.join();
  result.output = std::move(output);
  // Text mode: CR LF line ends read as LF, as on the other systems.
  result.output.erase(std::remove(result.output.begin(), result.output.end(), '\r'),
                      result.output.end());
  return result;
}

void start_process(const std::vector<std::string>& argv) {
  // Not in a job: the tool must outlive the handles, which are closed at once (Windows keeps
  // no zombies).
  spawn(argv, nullptr, false, false);
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (names_a_path(name)) {
    const std::filesystem::path given(widen(name));
    if (is_file(given)) return given;
    return std::nullopt;
  }
  std::vector<std::string> candidates;
  const size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  const std::string lower_extension = ascii_lower(extension);
  if (lower_extension == ".exe" || lower_extension == ".com") {
    candidates.push_back(name);
  } else if (extension.empty()) {
    candidates = {name + ".exe", name + ".com"};
  } else {
    return std::nullopt;  // batch files and other kinds are not started directly
  }

  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring search(size, L'\0');
  if (size) search.resize(::GetEnvironmentVariableW(L"PATH", search.data(), size));
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(L';', start);
    if (end == std::wstring::npos) end = search.size();
    std::wstring dir = search.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (!dir.empty()) {
      for (const auto& candidate : candidates) {
        const std::filesystem::path full = std::filesystem::path(dir) / widen(candidate);
        if (is_file(full)) return full;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

// A Windows process cannot replace its own program: the caller exits with 85 instead (or with
// 0 when a stop is pending, which it checks itself).
void replace_process(const std::filesystem::path&, const std::function<bool()>&) {}

}  // namespace quorvin
