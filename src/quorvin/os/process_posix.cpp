// Starting external tools on Linux and macOS: posix_spawn with an argument list, the child in a
// process group of its own so a time-out or a stop can kill it together with anything it started.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/os/process_os.hpp"

extern char** environ;

namespace quorvin {
namespace {

using Clock = std::chrono::steady_clock;

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The file to start for argv[0]: itself when it names a path, else its place on PATH.
std::string program_path(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) throw RuntimeError("No program to start");
  if (argv[0].find('/') != std::string::npos) return argv[0];
  if (auto found = find_program(argv[0])) return found->string();
  throw FileNotFoundError(errno_message(ENOENT, argv[0]));
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Starts the program with standard input from /dev/null and standard output (and error) to
// `output_fd`, or to /dev/null when it is -1.
pid_t spawn(const std::vector<std::string>& argv, int output_fd, bool merge_stderr) {
  const std::string path = program_path(argv);

  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (output_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(actions.get(), output_fd, 1);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  }
  if (output_fd >= 0 && merge_stderr) {
    ::posix_spawn_file_actions_adddup2(actions.get(), output_fd, 2);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }

  // A group of its own (so a time-out reaches the tool's children too), no blocked signals,
  // and default handling of the signals the agent itself catches or ignores.
  SpawnAttributes attributes;
  sigset_t empty_set, default_set;
  sigemptyset(&empty_set);
  sigemptyset(&default_set);
  for (int signal_number :
       {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
    sigaddset(&default_set, signal_number);
  }
  const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                      process_os::extra_spawn_flags();
  ::posix_spawnattr_setflags(attributes.get(), flags);
  ::posix_spawnattr_setpgroup(attributes.get(), 0);
  ::posix_spawnattr_setsigmask(attributes.get(), &empty_set);
  ::posix_spawnattr_setsigdefault(attributes.get(), &default_set);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int error =
      ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), args.data(), environ);
  if (error == ENOENT) throw FileNotFoundError(errno_message(error, path));
  if (error != 0) {
    throw RuntimeError("Cannot start " + quoted_form(path) + ": " + std::strerror(error));
  }
  return pid;
}

void kill_group(pid_t pid) {
  // The child is not reaped yet, so neither its pid nor its group can have been reused.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int blocking_wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What ends a wait for the child early: the time-out's deadline and the caller's stop request.
struct WaitLimits {
  std::optional<Clock::time_point> deadline;
  const std::function<bool()>* should_stop = nullptr;  // not owned; null or empty means never

  bool bounded() const { return deadline || stop_watched(); }
  bool stop_watched() const { return should_stop && *should_stop; }
  bool stop_asked() const { return stop_watched() && (*should_stop)(); }
};

// How often a stop request is asked for while a child runs.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

// Waits for the child until a limit ends the wait; then kills its group, reaps it and notes
// why in `result`. Returns the exit status, or -1.
int wait_until(pid_t pid, const WaitLimits& limits, ProcessResult& result) {
  if (!limits.bounded()) return blocking_wait(pid);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    const auto now = Clock::now();
    const bool stop = limits.stop_asked();
    if (stop || (limits.deadline && now >= *limits.deadline)) {
      (stop ? result.stopped : result.timed_out) = true;
      kill_group(pid);
      blocking_wait(pid);
      return -1;
    }
    Clock::duration nap = pause;
    if (limits.deadline) nap = std::min<Clock::duration>(nap, *limits.deadline - now);
    std::this_thread::sleep_for(nap);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (process_os::open_cloexec_pipe(fds) != 0) {
      throw RuntimeError(std::string("pipe: ") + std::strerror(errno));
    }
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return read_; }
  int write_end() const { return write_; }
  void close_read() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }
  void close_write() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

enum class ReadEnd { end_of_file, timed_out, stopped };

// Reads the pipe until end of file or until a limit ends the wait.
ReadEnd read_until(int fd, const WaitLimits& limits, std::string& output) {
  char buffer[4096];
  for (;;) {
    if (limits.stop_asked()) return ReadEnd::stopped;
    long long wait_ms = limits.stop_watched() ? static_cast<long long>(kStopPoll.count()) : 60'000;
    if (limits.deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*limits.deadline - Clock::now())
              .count();
      if (left <= 0) return ReadEnd::timed_out;
      wait_ms = std::min<long long>(left, wait_ms);
    } else if (!limits.stop_watched()) {
      wait_ms = -1;
    }
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(wait_ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::end_of_file;  // nothing more can be read; the wait for the child decides
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return ReadEnd::end_of_file;
    }
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  WaitLimits limits;
  if (options.timeout) limits.deadline = Clock::now() + *options.timeout;
  limits.should_stop = &options.should_stop;

  ProcessResult result;
  if (limits.stop_asked()) {
    result.stopped = true;
    return result;
  }
  if (!options.capture_output) {
    const pid_t pid = spawn(argv, -1, false);
    result.exit_code = wait_until(pid, limits, result);
    return result;
  }

  Pipe pipe;
  const pid_t pid = spawn(argv, pipe.write_end(), options.merge_stderr);
  pipe.close_write();
  if (const ReadEnd end = read_until(pipe.read_end(), limits, result.output);
      end != ReadEnd::end_of_file) {
    (end == ReadEnd::stopped ? result.stopped : result.timed_out) = true;
    kill_group(pid);
    pipe.close_read();
    blocking_wait(pid);
    return result;
  }
  pipe.close_read();
  result.exit_code = wait_until(pid, limits, result);
  return result;
}

void start_process(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv, -1, false);
  // Reap it whenever it ends, so it never lingers as a zombie.
  std::thread([pid] { blocking_wait(pid); }).detach();
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* path_variable = std::getenv("PATH");
  const std::string search = path_variable ? path_variable : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    const std::string dir = search.substr(start, end - start);
    // An empty entry would mean the working folder; the agent never searches there.
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    }
    start = end + 1;
  }
  return std::nullopt;
}

void replace_process(const std::filesystem::path& path, const std::function<bool()>& should_stop) {
  std::vector<std::string> arguments = program_arguments();
  if (arguments.empty()) arguments.push_back(path.string());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // Hold SIGINT and SIGTERM back on this thread and give them their default action in the
  // whole process, then ask for a stop. One that came before the question is answered by it;
  // one that comes after it ends the process, before or after the exec, and so is never lost.
  sigset_t stop_signals, previous_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous_mask);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  struct sigaction previous_int {
  }, previous_term{};
  ::sigaction(SIGINT, &default_action, &previous_int);
  ::sigaction(SIGTERM, &default_action, &previous_term);
  const auto restore = [&] {
    ::sigaction(SIGINT, &previous_int, nullptr);
    ::sigaction(SIGTERM, &previous_term, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  };
  if (should_stop && should_stop()) {
    restore();
    return;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::execve(path.c_str(), argv.data(), environ);
  const int error = errno;
  restore();
  throw RuntimeError("Could not start " + path.string() + ": " + std::strerror(error));
}

}  // namespace quorvin
