// The stub broker of mqtt_stub.hpp: a TLS listener that speaks just enough MQTT.
#include "support/mqtt_stub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/broker.hpp"

namespace quorvin::test_support {

namespace {

// The packet type is in the high four bits. A SUBSCRIBE arrives as 0x82, which is why serve()
// masks the low bits before comparing.
constexpr std::uint8_t CONNECT = 0x10, SUBSCRIBE = 0x80, PINGREQ = 0xC0, DISCONNECT = 0xE0;

SSL_CTX* ctx(void* context) { return static_cast<SSL_CTX*>(context); }

// Reads exactly `size` bytes, looking every 100 ms (the socket's receive time-out) whether the
// listener stops; false when the peer is gone or it stops.
bool read_exactly(SSL* ssl, std::uint8_t* data, int size, const std::atomic<bool>& stopping) {
  while (size > 0) {
    if (stopping) return false;
    const int n = SSL_read(ssl, data, size);
    if (n > 0) {
      data += n;
      size -= n;
      continue;
    }
    // A receive time-out shows up as WANT_READ, which leads back to the check of `stopping`; other
    // errors mean the connection is over.
    const int error = SSL_get_error(ssl, n);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
  }
  return true;
}

// One MQTT packet's type byte, its body skipped (none bigger than 64 KiB comes here); nothing
// when the connection is over.
std::optional<std::uint8_t> read_packet(SSL* ssl, const std::atomic<bool>& stopping) {
  std::uint8_t type = 0;
  if (!read_exactly(ssl, &type, 1, stopping)) return std::nullopt;
  int length = 0;
  // The length comes in groups of seven bits, lowest first, with the top bit set while more
  // follow: 0xC1 0x02 is 65 + 2 * 128 = 321. Four bytes are the most that are read.
  for (int shift = 0; shift < 28; shift += 7) {
    std::uint8_t byte = 0;
    if (!read_exactly(ssl, &byte, 1, stopping)) return std::nullopt;
    length |= (byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  if (length > 65536) return std::nullopt;
  std::string body(static_cast<std::size_t>(length), '\0');
  if (length > 0 &&
      !read_exactly(ssl, reinterpret_cast<std::uint8_t*>(body.data()), length, stopping)) {
    return std::nullopt;
  }
  return type;
}

}  // namespace

UnansweredSubscriptionBroker::UnansweredSubscriptionBroker(const TestPki& pki) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  context_ = context;
  if (context == nullptr ||
      SSL_CTX_use_certificate_chain_file(context, (pki / "server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, (pki / "server.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(context, (pki / "ca.pem").c_str(), nullptr) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("cannot load the stub broker's TLS material");
  }
  // A client without a certificate from the CA loaded above fails the handshake and is never
  // counted in `connects_`.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the system picks a free one and getsockname() reads it back.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_CTX_free(context);
    throw std::runtime_error("cannot listen for the stub broker");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because run() uses the socket and the TLS context, and because a constructor
  // that throws must not leave a running thread behind.
  thread_ = std::thread([this] { run(); });
}

UnansweredSubscriptionBroker::~UnansweredSubscriptionBroker() {
  stopping_ = true;
  // The join comes before the socket is closed and the context freed, as the thread uses both
  // until it ends.
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx(context_));
}

void UnansweredSubscriptionBroker::run() {
  while (!stopping_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    // Wakes every 100 ms without a connection, so that a stop is noticed.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // 100 ms, so that a blocking read in serve() returns often enough to look at `stopping_`.
    timeval poll_interval{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &poll_interval, sizeof poll_interval);
    // Runs on this same thread; further clients wait in the listen queue until the connection
    // ends.
    serve(fd);
    ::close(fd);
  }
}

void UnansweredSubscriptionBroker::serve(int fd) {
  SSL* ssl = SSL_new(ctx(context_));
  SSL_set_fd(ssl, fd);
  // Limits the handshake, so that a client which connects and stays silent does not hold up the
  // next one for good.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int accepted = 0;
  while ((accepted = SSL_accept(ssl)) != 1 && !stopping_ &&
         std::chrono::steady_clock::now() < give_up) {
    const int error = SSL_get_error(ssl, accepted);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
  }
  while (accepted == 1) {
    const std::optional<std::uint8_t> type = read_packet(ssl, stopping_);
    if (!type || (*type & 0xF0) == DISCONNECT) break;
    if ((*type & 0xF0) == CONNECT) {
      // Type, a remaining length of 2, no session present, return code 0 for accepted.
      const std::uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
      SSL_write(ssl, connack, sizeof connack);
      ++connects_;
    } else if ((*type & 0xF0) == SUBSCRIBE) {
      ++subscribes_;  // never answered
    } else if (*type == PINGREQ) {
      const std::uint8_t pingresp[] = {0xD0, 0x00};
      SSL_write(ssl, pingresp, sizeof pingresp);
    }
  }
  // Does not close the descriptor, which SSL_set_fd() leaves to its owner; run() closes it.
  SSL_free(ssl);
}

}  // namespace quorvin::test_support
