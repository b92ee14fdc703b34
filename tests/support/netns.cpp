/*
 * Runs a callback in a forked child that has its own network, mounts and host name, and brings its
 * JSON answer back over a pipe. The parent writes the resolver files to a temporary directory
 * before the fork; the child mounts them over those in /etc, sets up the interfaces and then calls
 * the body. The answer is an object with one key, skipped, value or error, which the parent turns
 * into a result or an exception. End of file on the pipe marks the answer as complete.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvin::test_support {
namespace {

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // One call may take just part of the text, so done marks where the next one starts; an
    // interrupted call is repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  // If ip cannot be started, run_process reports status 127, so that case throws here too. A
  // command killed after 10 seconds gives 137.
  const auto result = run_process(argv, "", 10000);
  if (result.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(line + "failed: " + result.err);
  }
}

void bind_file(const std::filesystem::path& source, const char* target) {
  // A bind mount needs an existing target; it covers that file without changing it.
  if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error(std::string("bind mount over ") + target + ": " +
                             std::strerror(errno));
  }
}

// Runs in the child: namespaces, files, network. Returns a reason to skip, or nothing.
std::optional<std::string> enter(const TestNetwork& network, const TempDir& files) {
  // No user namespace is asked for, so this needs privileges. Lacking them is a reason to skip;
  // the failures further down throw instead and fail the test.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0) {
    return std::string("cannot create namespaces: ") + std::strerror(errno);
  }
  // Must come before the bind mounts: where / is a shared mount, they would otherwise propagate
  // back to the host's mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    throw std::runtime_error(std::string("mount propagation: ") + std::strerror(errno));
  }
  bind_file(files / "hosts", "/etc/hosts");
  bind_file(files / "resolv.conf", "/etc/resolv.conf");
  bind_file(files / "nsswitch.conf", "/etc/nsswitch.conf");
  if (::sethostname(network.hostname.data(), network.hostname.size()) != 0) {
    throw std::runtime_error(std::string("sethostname: ") + std::strerror(errno));
  }
  // Loopback starts out down in a new network namespace.
  ip({"link", "set", "lo", "up"});
  if (!network.addresses.empty()) {
    // The two ends come as a pair, and v0 has a carrier only while v1 is up as well.
    ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    ip({"link", "set", "v0", "up"});
    ip({"link", "set", "v1", "up"});
    for (const auto& address : network.addresses) ip({"addr", "add", address, "dev", "v0"});
    // Needs v0 to be up already. With no gateway, the kernel treats each outside address as a
    // direct neighbour on v0.
    ip({"route", "add", "default", "dev", "v0"});
  }
  // Set last, so that the ip commands above are still found through the inherited PATH.
  if (network.path) ::setenv("PATH", network.path->c_str(), 1);
  return std::nullopt;
}

}  // namespace

IsolatedResult run_isolated(const TestNetwork& network, const std::function<Json()>& body,
                            int timeout_ms) {
  TempDir files;
  spit(files / "hosts", network.hosts);
  spit(files / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  spit(files / "nsswitch.conf", "hosts: files dns\n");

  int fds[2];
  // Close-on-exec keeps programs started by the body from holding the write end open, which would
  // delay the end of file the parent waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    Json answer;
    try {
      if (auto reason = enter(network, files)) {
        answer = {{"skipped", *reason}};
      } else {
        answer = {{"value", body()}};
      }
    } catch (const std::exception& error) {
      answer = {{"error", error.what()}};
    }
    write_all(fds[1], answer.dump());
    ::_exit(0);
  }
  ::close(fds[1]);

  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd entry{fds[0], POLLIN, 0};
    // Zero and an error both lead back to the deadline check, which decides whether to go on.
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  // Without the kill, waitpid would block for as long as the body keeps running.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timed_out) throw std::runtime_error("isolated test body did not finish in time");

  const Json answer = Json::parse(text);
  IsolatedResult result;
  if (answer.contains("skipped")) {
    result.skipped = answer["skipped"].get<std::string>();
  } else if (answer.contains("error")) {
    throw std::runtime_error("isolated test body failed: " + answer["error"].get<std::string>());
  } else {
    result.value = answer["value"];
  }
  return result;
}

}  // namespace quorvin::test_support
