// Socket facilities on Windows: the MQTT session's, and look-up and connection for the
// connectivity checks.
#include "quorvin/os/winsock_windows.hpp"

#include <memory>

#include "quorvin/common/errors.hpp"
#include "quorvin/os/net_socket.hpp"

namespace quorvin {

namespace {

// Frees the whole list from its head; an entry taken from it must not be used after its
// AddrInfoPtr is gone.
struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

AddrInfoPtr look_up(const std::string& host, int port) {
  // Winsock must be started before getaddrinfo. Both resolve_host and connect_tcp come through
  // here first, so their later socket calls depend on this line too.
  winsock::start();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  // On Windows getaddrinfo returns a Winsock error code directly, so the same text function serves
  // look-up and socket errors.
  if (rc != 0) throw RuntimeError("cannot resolve " + host + ": " + winsock::error_text(rc));
  return AddrInfoPtr(list);
}

std::string address_text(const addrinfo& entry) {
  char text[NI_MAXHOST];
  if (::getnameinfo(entry.ai_addr, static_cast<socklen_t>(entry.ai_addrlen), text, sizeof text,
                    nullptr, 0, NI_NUMERICHOST) != 0) {
    return "?";
  }
  return text;
}

// Connects `handle` within `timeout`; 0 or a Winsock error code.
int connect_within(SOCKET handle, const addrinfo& entry, std::chrono::milliseconds timeout) {
  // Non-blocking mode makes connect return at once, so that select can bound the wait.
  u_long on = 1;
  if (::ioctlsocket(handle, FIONBIO, &on) != 0) return ::WSAGetLastError();
  if (::connect(handle, entry.ai_addr, static_cast<int>(entry.ai_addrlen)) != 0) {
    const int error = ::WSAGetLastError();
    // WSAEWOULDBLOCK is how Winsock says that the connect is under way; any other code is final.
    if (error != WSAEWOULDBLOCK) return error;
    // Two sets are needed because Winsock's select reports a made connection as writable but a
    // failed one in the exception set. With the write set alone, a refused connect would look like
    // a time-out.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(handle, &writable);
    FD_SET(handle, &failed);
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 and 500000.
    timeval bound{static_cast<long>(timeout.count() / 1000),
                  static_cast<long>((timeout.count() % 1000) * 1000)};
    // Winsock ignores the first argument, which POSIX systems use for the highest descriptor plus
    // one.
    const int ready = ::select(0, nullptr, &writable, &failed, &bound);
    if (ready == SOCKET_ERROR) return ::WSAGetLastError();
    if (ready == 0) return WSAETIMEDOUT;
    if (FD_ISSET(handle, &failed)) {
      int code = 0;
      int length = sizeof code;
      ::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length);
      // The exception set already proves failure, so a code still at 0 is replaced: returning 0
      // would tell connect_tcp that the socket is connected.
      return code != 0 ? code : WSAECONNREFUSED;
    }
  }
  // Reached both after a wait and after an immediate connect; callers expect a blocking socket.
  u_long off = 0;
  if (::ioctlsocket(handle, FIONBIO, &off) != 0) return ::WSAGetLastError();
  // Winsock takes these two time-outs as a DWORD of milliseconds, not as the timeval POSIX uses.
  const DWORD milliseconds = static_cast<DWORD>(timeout.count());
  ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
               sizeof milliseconds);
  ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&milliseconds),
               sizeof milliseconds);
  return 0;
}

}  // namespace

// Windows has no SIGPIPE: a write to a closed connection fails with an error.
void ignore_broken_pipe_signal() {}

void shutdown_socket(int socket) {
  // The cast turns -1 into INVALID_SOCKET.
  const auto handle = static_cast<SOCKET>(socket);
  if (socket >= 0 && handle != INVALID_SOCKET) ::shutdown(handle, SD_BOTH);
}

std::optional<int> connect_outcome(int socket, std::chrono::milliseconds wait) {
  const auto handle = static_cast<SOCKET>(socket);
  if (socket < 0 || handle == INVALID_SOCKET) return WSAENOTSOCK;
  WSAPOLLFD entry{};
  entry.fd = handle;
  entry.events = POLLOUT;
  const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(wait.count()));
  if (ready == SOCKET_ERROR) return ::WSAGetLastError();
  // Nothing has been reported yet, so the connect is still under way and the caller may ask again.
  if (ready == 0) return std::nullopt;
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return ::WSAGetLastError();
  }
  // Reading SO_ERROR comes before looking at revents, so that a specific code is preferred to the
  // general one below.
  if (error != 0) return error;
  // An error or hang-up without a pending code must still not pass for a connection.
  if ((entry.revents & (POLLERR | POLLHUP)) != 0) return WSAECONNREFUSED;
  sockaddr_storage peer{};
  int peer_length = sizeof peer;
  // Only a connected socket has a peer, so this catches one that has neither an error nor a
  // connection, such as after shutdown_socket.
  if (::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return ::WSAGetLastError();
  }
  return 0;
}

std::string socket_error_description(int error) { return winsock::error_text(error); }

std::vector<std::string> resolve_host(const std::string& host) {
  const AddrInfoPtr list = look_up(host, 0);
  std::vector<std::string> out;
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    out.push_back(address_text(*entry));
  }
  return out;
}

int connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const AddrInfoPtr list = look_up(host, port);
  // Holds the latest failure for the exception; it keeps this text only when there was no entry to
  // try.
  std::string reason = "no address";
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    const SOCKET handle = ::socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
    if (handle == INVALID_SOCKET) {
      reason = winsock::error_text(::WSAGetLastError());
      continue;
    }
    const int error = connect_within(handle, *entry, timeout);
    // Winsock handles are small kernel handle values; OpenSSL and the session take them as int.
    if (error == 0) return static_cast<int>(handle);
    ::closesocket(handle);
    // The address goes in front because a host can have several, and the error belongs to this
    // one.
    reason = address_text(*entry) + ": " + winsock::error_text(error);
  }
  throw RuntimeError("cannot connect to " + host + ":" + std::to_string(port) + " (" + reason +
                     ")");
}

void set_receive_timeout(int socket, std::chrono::milliseconds timeout) {
  const DWORD milliseconds = static_cast<DWORD>(timeout.count());
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVTIMEO,
               reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds);
}

void close_socket(int socket) {
  if (socket >= 0) ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace quorvin
