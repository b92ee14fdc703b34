// Socket facilities on POSIX systems: the MQTT session's, and look-up and connection for the
// connectivity checks.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "quorvin/common/errors.hpp"
#include "quorvin/os/net_socket.hpp"

namespace quorvin {

namespace {

// Frees the whole getaddrinfo chain through its head, so entries reached by ai_next are valid only
// while the AddrInfoPtr that holds the list lives.
struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

AddrInfoPtr look_up(const std::string& host, int port) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 alike. Naming the stream type keeps the resolver from listing an
  // address once per socket type, which would put duplicates into resolve_host's answer.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM only says that the reason is in errno; the other codes have texts of their own.
    throw RuntimeError("cannot resolve " + host + ": " +
                       (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  return AddrInfoPtr(list);
}

std::string address_text(const addrinfo& entry) {
  char text[NI_MAXHOST];
  // NI_NUMERICHOST formats the address itself, with no reverse look-up that could block or return
  // a name.
  if (::getnameinfo(entry.ai_addr, entry.ai_addrlen, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return "?";
  }
  return text;
}

// Connects `fd` within `timeout`; 0 or an errno value.
int connect_within(int fd, const addrinfo& entry, std::chrono::milliseconds timeout) {
  // The original flags are kept so that the socket can go back to blocking mode at the end; in
  // between, non-blocking mode is what lets poll bound the connect.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  if (::connect(fd, entry.ai_addr, entry.ai_addrlen) != 0) {
    // EINPROGRESS means the attempt goes on in the background; other errors are final. A connect
    // that succeeds at once skips the wait altogether.
    if (errno != EINPROGRESS) return errno;
    pollfd wait{fd, POLLOUT, 0};
    int ready = 0;
    // A signal that interrupts poll says nothing about the connection, so the wait is taken up
    // again.
    do {
      ready = ::poll(&wait, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for connected,
    // otherwise the errno value of the failure.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    if (error != 0) return error;
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) return errno;
  timeval bound{};
  // The bound is split into whole seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec
  // 500000.
  bound.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  bound.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  return 0;
}

}  // namespace

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

void shutdown_socket(int socket) {
  if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

std::optional<int> connect_outcome(int socket, std::chrono::milliseconds wait) {
  if (socket < 0) return EBADF;
  pollfd entry{socket, POLLOUT, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
  // An interrupted wait counts as still under way, so the caller simply asks again.
  if (ready < 0) return errno == EINTR ? std::nullopt : std::optional<int>(errno);
  if (ready == 0) return std::nullopt;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  if (error != 0) return error;
  // Writable without a pending error: connected, unless the socket was shut down meanwhile.
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return errno;
  return 0;
}

std::string socket_error_description(int error) {
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error);
}

std::vector<std::string> resolve_host(const std::string& host) {
  // Port 0 merely fills the service argument; address_text prints the host part alone.
  const AddrInfoPtr list = look_up(host, 0);
  std::vector<std::string> out;
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    out.push_back(address_text(*entry));
  }
  return out;
}

int connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const AddrInfoPtr list = look_up(host, port);
  // Each failed address overwrites this, so the exception carries the last failure; the initial
  // text remains only if the list is empty.
  std::string reason = "no address";
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    const int fd =
        ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    const int error = connect_within(fd, *entry, timeout);
    // The first address that connects wins. The descriptor leaves here open and in blocking mode,
    // and the caller now owns it; those that failed are closed before the next try.
    if (error == 0) return fd;
    ::close(fd);
    reason = address_text(*entry) + ": " + std::strerror(error);
  }
  throw RuntimeError("cannot connect to " + host + ":" + std::to_string(port) + " (" + reason +
                     ")");
}

void set_receive_timeout(int socket, std::chrono::milliseconds timeout) {
  timeval bound{};
  bound.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  bound.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
}

void close_socket(int socket) {
  if (socket >= 0) ::close(socket);
}

}  // namespace quorvin
