/*
 * Starts a program, feeds it a string and collects its output, error text and exit status under a
 * deadline. One poll loop watches all three pipes and ends when both output pipes have reached end
 * of file; the child is reaped after that. The sandboxed variant builds a longer command line and
 * goes through the same function.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quorvin::test_support {

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          int timeout_ms, const std::map<std::string, std::string>& env) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // The copies made by dup2 in the child lose the close-on-exec flag, the originals keep it.
  // Otherwise the program would inherit the write end of its own standard input and never see it
  // end.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Done after the fork, so the caller's own environment stays as it was; the 1 replaces a
    // variable that is already set.
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs the closing null pointer. It returns just on failure, and the child then exits
    // with 127, the status a shell gives for an unknown command.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::signal(SIGPIPE, SIG_IGN);

  ProcessResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    ::close(in_fd);
    // poll skips negative descriptors, so -1 takes a finished pipe out of the set; the outputs use
    // the same trick.
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool out_open = true, err_open = true, killed = false;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      // Sends the signal once. The loop then carries on to collect what is still in the pipes.
      killed = true;
    }
    pollfd fds[3] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0},
                     {in_fd, POLLOUT, 0}};
    // A negative timeout would make poll wait without limit, so after the deadline it waits in
    // steps of 100 ms.
    if (::poll(fds, 3, left > 0 ? static_cast<int>(left) : 100) < 0 && errno != EINTR) break;
    char buffer[4096];
    for (int k = 0; k < 2; ++k) {
      // A hang-up can arrive with data still unread, so it leads to a read too; the stream counts
      // as finished when read returns 0 or fails other than by interruption.
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        (k == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (k == 0 ? out_open : err_open) = false;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Closing the pipe tells the program its input has ended. With SIGPIPE ignored, a program
      // that stopped reading shows up here as a negative result.
      if (n < 0 || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit with 3 gives 3; the SIGKILL sent at the deadline gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult run_quorvin_sandboxed(const std::filesystem::path& upper,
                                    const std::vector<std::string>& args, const std::string& input,
                                    bool private_network, int timeout_ms) {
  std::vector<std::string> argv = {QUORVIN_TEST_SCRIPTS "/mount-sandbox"};
  if (private_network) argv.push_back("--net");
  argv.push_back(upper.string());
  argv.push_back("--");
  argv.push_back(QUORVIN_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input, timeout_ms);
}

std::filesystem::path sandbox_data_dir(const std::filesystem::path& upper) {
  // For upper "/tmp/x" this is /tmp/x/upper/orlimo/quorvin.
  return upper / "upper" / "orlimo" / "quorvin";
}

}  // namespace quorvin::test_support
