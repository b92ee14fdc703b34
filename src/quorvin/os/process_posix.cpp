// Starting external tools on Linux and macOS: posix_spawn with an argument list, the child in a
// process group of its own so a time-out can kill it together with anything it started.
#include <fcntl.h>
#include <poll.h>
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
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  // Only the descriptors set up above reach the child, even while other threads spawn.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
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

// Waits for the child until `deadline`; kills its group and reaps it when the time runs out.
int wait_until(pid_t pid, std::optional<Clock::time_point> deadline, bool& timed_out) {
  if (!deadline) return blocking_wait(pid);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    const auto now = Clock::now();
    if (now >= *deadline) {
      timed_out = true;
      kill_group(pid);
      blocking_wait(pid);
      return -1;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, *deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

class Pipe {
 public:
  Pipe() {
    int fds[2];
#ifdef __APPLE__
    if (::pipe(fds) != 0) throw RuntimeError(std::string("pipe: ") + std::strerror(errno));
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw RuntimeError(std::string("pipe: ") + std::strerror(errno));
    }
#endif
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

// Reads the pipe until end of file or `deadline`; false when the deadline came first.
bool read_until(int fd, std::optional<Clock::time_point> deadline, std::string& output) {
  char buffer[4096];
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;  // nothing more can be read; the wait for the child decides the rest
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return true;
    }
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  ProcessResult result;
  if (!options.capture_output) {
    const pid_t pid = spawn(argv, -1, false);
    result.exit_code = wait_until(pid, deadline, result.timed_out);
    return result;
  }

  Pipe pipe;
  const pid_t pid = spawn(argv, pipe.write_end(), options.merge_stderr);
  pipe.close_write();
  if (!read_until(pipe.read_end(), deadline, result.output)) {
    result.timed_out = true;
    kill_group(pid);
    pipe.close_read();
    blocking_wait(pid);
    return result;
  }
  pipe.close_read();
  result.exit_code = wait_until(pid, deadline, result.timed_out);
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

void replace_process(const std::filesystem::path& path) {
  std::vector<std::string> arguments = program_arguments();
  if (arguments.empty()) arguments.push_back(path.string());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ::execve(path.c_str(), argv.data(), environ);
  throw RuntimeError("Could not start " + path.string() + ": " + std::strerror(errno));
}

}  // namespace quorvin
