#pragma once
// The two proxy protocols a tunnel to the broker speaks: HTTP CONNECT (RFC 9110) as a client,
// and SOCKS5 with user name and password (RFC 1928, 1929) as the client `doctor` uses and as
// the server the session's loopback bridge plays for its client library. Internal to the mqtt
// module (and `cli/doctor.cpp`, so that its check goes through the proxy as the session does).
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/proxy.hpp"

namespace quorvin::mqtt {

// Reads what is there (count, 0 at the end, negative on a failure or a stop) and writes all
// (false on a failure): the stream a protocol step runs on.
using ReadSome = std::function<long(char* data, std::size_t size)>;
using WriteAll = std::function<bool(const char* data, std::size_t size)>;

// A proxy that did not open the tunnel, or a peer that broke the protocol. The text names the
// proxy by ProxyChoice::shown(), never with its credentials.
class ProxyError : public RuntimeError {
 public:
  explicit ProxyError(const std::string& message) : RuntimeError(message) {}
};

// Asks the HTTP proxy for a tunnel to host:port (with Basic credentials when it has them) and
// reads its answer head; returns once the tunnel is open. Throws ProxyError.
void http_connect(const ProxyChoice& proxy, const std::string& host, int port, const ReadSome& read,
                  const WriteAll& write);

// Asks the SOCKS5 proxy for a connection to host:port by name (the proxy resolves it), with
// user name and password when it has them. Throws ProxyError.
void socks5_connect(const ProxyChoice& proxy, const std::string& host, int port,
                    const ReadSome& read, const WriteAll& write);

// What a SOCKS5 client asked the server for.
struct Socks5Target {
  std::string host;  // a name, or an address as text
  int port = 0;
};

// The server's side up to the request: only user name and password authentication, with
// exactly `username` and `password`; a CONNECT request. Throws ProxyError (the client has
// been told what was refused where the protocol allows it).
Socks5Target socks5_accept(const std::string& username, const std::string& password,
                           const ReadSome& read, const WriteAll& write);
// The server's answer to the request: success or a general failure. False when it could not
// be written.
bool socks5_answer(bool opened, const WriteAll& write);

// A blocking TCP socket tunnelled through `proxy` to host:port (the proxy's name looked up and
// connected to, then either protocol), each step within `timeout`, for the checks of `doctor`.
// The caller owns the socket (close_socket). Throws ProxyError, or RuntimeError when the proxy
// cannot be reached.
int open_tunnel(const ProxyChoice& proxy, const std::string& host, int port,
                std::chrono::milliseconds timeout);

}  // namespace quorvin::mqtt
