// Plain TCP streams on POSIX systems, for the MQTT session's proxy tunnel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "quorvin/common/errors.hpp"
#include "quorvin/os/stream_socket.hpp"

namespace quorvin {

int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw RuntimeError(std::string("cannot open a socket: ") + std::strerror(errno));
  // The zeroed address leaves sin_port at 0, which asks bind for a free port; getsockname then
  // overwrites `address` with the port chosen.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first, because close may change errno before the message is built.
    const int error = errno;
    ::close(fd);
    throw RuntimeError(std::string("cannot listen on loopback: ") + std::strerror(error));
  }
  port = ntohs(address.sin_port);
  return fd;
}

std::optional<int> accept_within(int listener, std::chrono::milliseconds wait) {
  pollfd entry{listener, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  // A listener that was shut down can end the poll with only an error or hang-up flag, and then
  // there is nothing to accept.
  if ((entry.revents & POLLIN) == 0) return std::nullopt;
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return fd;
}

int start_connect(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only, so getaddrinfo never does a name lookup, which could block; a host name fails
  // here instead.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    throw RuntimeError("not a numeric address: " + address);
  }
  // Frees the address list on every way out, the throws below included.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw RuntimeError(std::string("cannot open a socket: ") + std::strerror(errno));
  // EINPROGRESS is the usual answer of a non-blocking socket: the handshake goes on while the
  // caller already holds the descriptor.
  if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
    const int error = errno;
    ::close(fd);
    throw RuntimeError(address + ": " + std::strerror(error));
  }
  return fd;
}

void make_blocking(int socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags >= 0) ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
  const int yes = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

int wait_readable(int first, int second, std::chrono::milliseconds wait) {
  // poll skips a negative descriptor and sets its revents to 0, so an absent socket needs no case
  // of its own.
  pollfd entries[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  int ready;
  do {
    ready = ::poll(entries, 2, wait.count() < 0 ? -1 : static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return first >= 0 ? 1 : 2;  // the read that follows reports the failure
  // Not only POLLIN counts: poll also reports hang-ups and errors unasked, and the caller's next
  // read tells them apart. Both sockets ready gives 1 | 2 = 3.
  return (entries[0].revents != 0 ? 1 : 0) | (entries[1].revents != 0 ? 2 : 0);
}

long receive_some(int socket, char* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(socket, data, size, 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<long>(n);
}

bool send_all(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default.
    const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only a part: of 1000 bytes with 400 taken, the next round sends the 600 that
    // start at offset 400.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace quorvin
