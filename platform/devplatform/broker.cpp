/*
 * Writes mosquitto's access list and configuration into the state folder and runs the broker as a
 * child process. start() writes both files before it forks, then alternates between checking for
 * an early exit and probing the port. The shared state is pid_: above zero it names a child not
 * yet reaped, and start(), exited() and stop() all decide by it. Reaping the child sets it back to
 * -1, after which start() may be called again.
 */
#include "devplatform/broker.hpp"

#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "devplatform/log.hpp"
#include "quorvin/os/files.hpp"

namespace orlimo::devplatform {

namespace fs = std::filesystem;

namespace {

// A name with a slash is taken as a path and returned as it is, so a wrong one shows up only when
// execv fails. Other names are tried in PATH order, then in the sbin folders, which an ordinary
// user's PATH often lacks.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string search = std::getenv("PATH") ? std::getenv("PATH") : "";
  search += ":/usr/sbin:/usr/local/sbin:/sbin";
  std::stringstream folders(search);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error(name + " not found (install the mosquitto package)");
}

// The account mosquitto keeps running as: the current one (it would otherwise switch to the
// "mosquitto" account when started as root and lose access to the state folder).
std::string current_user() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (!entry) throw std::runtime_error("cannot name the current user");
  return entry->pw_name;
}

// The configuration holds one directive per line, so a line break in a path would start a
// directive of its own.
void check_config_path(const fs::path& path) {
  if (path.string().find_first_of("\r\n") != std::string::npos) {
    throw std::runtime_error("the state folder's path must not hold line breaks");
  }
}

// The address to probe for a listener bound to `listen`.
std::string probe_host(const std::string& listen) {
  // A wildcard address covers the loopback interface too, so the probe goes there.
  if (listen == "0.0.0.0" || listen.empty()) return "127.0.0.1";
  if (listen == "::") return "::1";
  return listen;
}

}  // namespace

// mosquitto puts the user name in place of %u, so dev-1 gets orlimo/quorvin/dev-1/#. The topic
// line applies to the user line above it, so the two must stay together.
std::string broker_acl() {
  return std::string(
             "# Written by orlimo-devplatform at every start.\n"
             "# Each device (user name = certificate CN = device id) only below its own "
             "prefix.\n"
             "pattern readwrite orlimo/quorvin/%u/#\n"
             "\n"
             "# The console sees and commands every device.\n"
             "user ") +
         kConsoleIdentity + "\ntopic readwrite orlimo/quorvin/#\n";
}

std::string broker_config(const StateLayout& state, const BrokerSettings& settings) {
  const fs::path dir = fs::absolute(state.broker_dir());
  const fs::path ca = fs::absolute(state.ca_cert());
  const fs::path crl = fs::absolute(state.crl());
  const fs::path cert = fs::absolute(state.server_cert());
  const fs::path key = fs::absolute(state.server_key());
  for (const auto& path : {dir, ca, crl, cert, key}) check_config_path(path);
  std::ostringstream out;
  // The last two directives tie the access list to the certificates: a client must present one,
  // and its CN becomes the user name that the acl file is matched against. With persistence off,
  // retained messages and sessions do not survive a restart.
  out << "# Written by orlimo-devplatform at every start.\n"
      << "user " << current_user() << "\n"
      << "persistence false\n"
      << "log_dest file " << (dir / "mosquitto.log").string() << "\n"
      << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
      << "log_type subscribe\n"
      << "log_timestamp_format %Y-%m-%d %H:%M:%S\n"
      << "connection_messages true\n"
      << "set_tcp_nodelay true\n"
      << "allow_anonymous false\n"
      << "acl_file " << (dir / "acl").string() << "\n"
      << "\n"
      << "listener " << settings.port << " " << settings.listen << "\n"
      << "cafile " << ca.string() << "\n"
      << "crlfile " << crl.string() << "\n"
      << "certfile " << cert.string() << "\n"
      << "keyfile " << key.string() << "\n"
      << "require_certificate true\n"
      << "use_identity_as_username true\n";
  return out.str();
}

bool wait_for_port(const std::string& host, int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  // Each round resolves the host again and tries its addresses in turn. The deadline is checked
  // only between rounds, and a timeout of 0 gives false without one attempt.
  while (std::chrono::steady_clock::now() < deadline) {
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
      for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        ::close(fd);
        if (connected) {
          ::freeaddrinfo(found);
          return true;
        }
      }
      ::freeaddrinfo(found);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

Broker::Broker(StateLayout state, BrokerSettings settings)
    : state_(std::move(state)), settings_(std::move(settings)) {}

Broker::~Broker() { stop(); }

void Broker::start() {
  if (pid_ > 0) return;
  quorvin::make_dirs(state_.broker_dir(), 0700);
  const fs::path config = state_.broker_dir() / "mosquitto.conf";
  quorvin::write_file_atomic(state_.broker_dir() / "acl", broker_acl(), 0600);
  quorvin::write_file_atomic(config, broker_config(state_, settings_), 0600);

  // These strings are built before the fork, because the child must not allocate memory and argv
  // points into them.
  const std::string program = find_program(settings_.program);
  const std::string config_text = fs::absolute(config).string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-c"),
                             const_cast<char*>(config_text.c_str()), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start mosquitto: fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the platform
    // If the platform died before prctl took effect, the death signal would never come; a changed
    // parent pid shows that case.
    if (::getppid() != parent) ::_exit(126);
    // The signal mask survives exec, and with SIGTERM blocked in it the broker would not react to
    // stop() until the SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);  // a terminal's Ctrl-C reaches the platform, which stops the broker
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  log_line("Broker started: mosquitto pid " + std::to_string(pid_) + " on " + settings_.listen +
           ":" + std::to_string(settings_.port));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The early exit is looked for first, so a bad configuration is reported at once instead of
    // after 15 seconds. The number shown is the raw wait status: the child's _exit(127) appears as
    // 32512.
    if (exited(status)) {
      throw std::runtime_error("mosquitto exited at start (status " + std::to_string(status) +
                               "); see " + (state_.broker_dir() / "mosquitto.log").string());
    }
    if (wait_for_port(probe_host(settings_.listen), settings_.port, 200)) return;
  }
  stop();
  throw std::runtime_error("mosquitto did not open its port within 15 seconds");
}

bool Broker::exited(int& wait_status) {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) {
    // The kernel may reuse a reaped pid, so it is forgotten here before a later stop() could
    // signal another process.
    pid_ = -1;
    return true;
  }
  return false;
}

void Broker::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      log_line("Broker stopped");
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  log_line("Broker killed after 10 seconds");
  pid_ = -1;
}

}  // namespace orlimo::devplatform
