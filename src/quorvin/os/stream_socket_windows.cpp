// Plain TCP streams on Windows, for the MQTT session's proxy tunnel.
#include "quorvin/os/winsock_windows.hpp"

#include <memory>

#include "quorvin/common/errors.hpp"
#include "quorvin/os/stream_socket.hpp"

namespace quorvin {

int listen_on_loopback(int& port) {
  // Winsock refuses socket calls until it is started; repeated calls cost nothing, as the start
  // happens once.
  winsock::start();
  const SOCKET handle = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) {
    throw RuntimeError("cannot open a socket: " + winsock::error_text(::WSAGetLastError()));
  }
  // No other program may take over the port while it is ours.
  BOOL exclusive = TRUE;
  ::setsockopt(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  // Port 0 in the zeroed address lets bind pick a free one, which getsockname reads back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(handle, 1) != 0 ||
      ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Read before closesocket, which may replace the last error.
    const int error = ::WSAGetLastError();
    ::closesocket(handle);
    throw RuntimeError("cannot listen on loopback: " + winsock::error_text(error));
  }
  port = ntohs(address.sin_port);
  // The shared interface carries sockets as int; the other functions here cast them back to SOCKET
  // before each call.
  return static_cast<int>(handle);
}

std::optional<int> accept_within(int listener, std::chrono::milliseconds wait) {
  WSAPOLLFD entry{};
  entry.fd = static_cast<SOCKET>(listener);
  entry.events = POLLRDNORM;
  if (::WSAPoll(&entry, 1, static_cast<INT>(wait.count())) <= 0) return std::nullopt;
  // An error or hang-up flag alone means that no connection is waiting, as when the listener was
  // shut down.
  if ((entry.revents & POLLRDNORM) == 0) return std::nullopt;
  // An accepted socket takes over the listener's mode, and listen_on_loopback leaves that one
  // blocking.
  const SOCKET handle = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (handle == INVALID_SOCKET) return std::nullopt;
  return static_cast<int>(handle);
}

int start_connect(const std::string& address, int port) {
  // Needed before getaddrinfo too, which is itself a Winsock call.
  winsock::start();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    throw RuntimeError("not a numeric address: " + address);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  const SOCKET handle = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (handle == INVALID_SOCKET) {
    throw RuntimeError("cannot open a socket: " + winsock::error_text(::WSAGetLastError()));
  }
  // Must come before connect, which would otherwise wait for the handshake to end.
  u_long on = 1;
  ::ioctlsocket(handle, FIONBIO, &on);
  if (::connect(handle, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
    const int error = ::WSAGetLastError();
    // WSAEWOULDBLOCK means the connect is under way, so the socket is kept; with any other error
    // it is closed before the throw.
    if (error != WSAEWOULDBLOCK) {
      ::closesocket(handle);
      throw RuntimeError(address + ": " + winsock::error_text(error));
    }
  }
  return static_cast<int>(handle);
}

void make_blocking(int socket) {
  u_long off = 0;
  ::ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &off);
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY,
               reinterpret_cast<const char*>(&yes), sizeof yes);
}

int wait_readable(int first, int second, std::chrono::milliseconds wait) {
  // Only the sockets present are packed into `entries`, and `owners` keeps the bit each one stands
  // for. With first = -1 and second = 7, entries[0] holds socket 7 and owners[0] is 2, so its
  // readiness is reported as 2 and not as 1.
  WSAPOLLFD entries[2]{};
  ULONG count = 0;
  int owners[2];
  for (const int socket : {first, second}) {
    if (socket < 0) continue;
    entries[count].fd = static_cast<SOCKET>(socket);
    entries[count].events = POLLRDNORM;
    owners[count] = socket == first ? 1 : 2;
    ++count;
  }
  const int ready =
      ::WSAPoll(entries, count, wait.count() < 0 ? -1 : static_cast<INT>(wait.count()));
  // A failed poll is passed off as readiness, so that the caller goes on to read and meets the
  // error there.
  if (ready == SOCKET_ERROR) return first >= 0 ? 1 : 2;
  int out = 0;
  for (ULONG k = 0; k < count; ++k) {
    // Any flag counts, errors and hang-ups included, since a read is what tells data, end and
    // failure apart.
    if (entries[k].revents != 0) out |= owners[k];
  }
  return out;
}

long receive_some(int socket, char* data, std::size_t size) {
  const int n = ::recv(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0);
  return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

bool send_all(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    // No flag against SIGPIPE is needed as on POSIX: Windows reports a lost connection only
    // through the return value.
    const int n = ::send(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0);
    if (n == SOCKET_ERROR || n == 0) return false;
    data += n;
    // A partial send moves the window on: 1000 bytes with 400 taken leaves 600 for the next round.
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace quorvin
