// The service manager's notification datagrams and its watchdog interval, as systemd passes them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "quorvin/os/service_host.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

// A datagram socket bound to `name` (a path, or '@' and an abstract name), as systemd listens.
int bound_socket(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), length), 0) << name;
  timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

std::string received(int fd) {
  char buffer[256];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Each line arrives as one datagram on a path socket and on an abstract one; without
// NOTIFY_SOCKET nothing is sent and nothing fails.
TEST(ServiceNotify, SendsEachLineToTheNamedSocket) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  const std::string abstract = "@quorvin-notify-test-" + std::to_string(::getpid());
  for (const auto& name : {path, abstract}) {
    const int fd = bound_socket(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    notify_service_manager("READY=1");
    notify_service_manager("WATCHDOG=1");
    EXPECT_EQ(received(fd), "READY=1") << name;
    EXPECT_EQ(received(fd), "WATCHDOG=1") << name;
    ::close(fd);
  }
  ::unsetenv("NOTIFY_SOCKET");
  notify_service_manager("STOPPING=1");
  ::setenv("NOTIFY_SOCKET", "relative/name", 1);
  notify_service_manager("STOPPING=1");
  ::unsetenv("NOTIFY_SOCKET");
}

// WATCHDOG_USEC counts only for the process WATCHDOG_PID names (when set) and only as a
// positive whole number.
TEST(ServiceNotify, WatchdogIntervalIsThisProcesssOnly) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* usec;
    std::string pid;     // empty: unset
    long long expected;  // 0: none
  } cases[] = {
      {"30000000", "", 30000000},
      {"30000000", self, 30000000},
      {"30000000", "1", 0},
      {"0", "", 0},
      {"-5", "", 0},
      {"12x", "", 0},
      {nullptr, "", 0},
  };
  for (const auto& c : cases) {
    if (c.usec)
      ::setenv("WATCHDOG_USEC", c.usec, 1);
    else
      ::unsetenv("WATCHDOG_USEC");
    if (!c.pid.empty())
      ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    else
      ::unsetenv("WATCHDOG_PID");
    const auto interval = service_watchdog_interval();
    EXPECT_EQ(interval ? interval->count() : 0, c.expected)
        << (c.usec ? c.usec : "unset") << " pid " << c.pid;
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace quorvin
