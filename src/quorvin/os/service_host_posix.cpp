// Running the agent on Linux and macOS: supervisors there need nothing from the process but, under
// systemd, the notification datagrams.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quorvin/os/service_host.hpp"

namespace quorvin {

int run_under_service_manager(const std::function<int(bool as_service)>& body) {
  return body(false);
}

bool standard_error_is_read() { return true; }

void notify_service_manager(std::string_view state) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr) return;
  const std::string name(socket_name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path, or an abstract name written with a leading '@' (its first byte is then zero).
  if (name.size() < 2 || name.size() >= sizeof(address.sun_path)) return;
  if (name[0] != '/' && name[0] != '@') return;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/'));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ssize_t sent;
  do {
    // Never waits: a manager that does not read its queue must not hold up the caller (the
    // watchdog's monitor among them); the line is then lost, as a datagram may be.
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
}

std::optional<std::chrono::microseconds> service_watchdog_interval() {
  const auto number = [](const char* text) -> std::optional<long long> {
    if (text == nullptr) return std::nullopt;
    const std::string_view view(text);
    long long value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc{} || end != view.data() + view.size() || value <= 0) return std::nullopt;
    return value;
  };
  const auto usec = number(std::getenv("WATCHDOG_USEC"));
  if (!usec) return std::nullopt;
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr) {
    if (number(pid) != static_cast<long long>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(*usec);
}

}  // namespace quorvin
