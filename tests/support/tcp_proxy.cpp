/*
 * Forwards TCP connections over loopback from a single background thread that polls the listening
 * socket, an eventfd and both ends of each link. Public calls change atomic flags and wake that
 * thread, which alone owns the links, so these need no lock; the mutex covers the rules and the
 * recorded requests. In connect mode a new connection first goes through an HTTP or SOCKS5
 * exchange that yields the port to forward to, or -1 to close it.
 */
#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvin::test_support {

namespace {

// Port 0 lets the kernel pick a free port when the address is bound.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Writes all of `size` bytes; false when the peer is gone.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the whole test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One forwarded connection. A client of -1 marks a closed link that is waiting to be erased, and
// silent is never set back to false.
struct Link {
  int client = -1;    // the connection the proxy accepted
  int upstream = -1;  // its connection to the target (-1 for a silent one that never had one)
  bool silent = false;
  // When the proxy closes it; none when it is kept.
  std::optional<std::chrono::steady_clock::time_point> cut_at;
};

}  // namespace

// The class cannot be copied or moved; returning the temporary directly builds it in the caller's
// place.
TcpProxy TcpProxy::connect_proxy() { return TcpProxy(0, true); }

// The thread is already running when the body starts, hence the lock. Callers cannot ask for the
// port until the constructor returns, and by then the rules are in place.
TcpProxy::TcpProxy(ProxyRules rules) : TcpProxy(0, true) {
  std::lock_guard lock(mutex_);
  rules_ = std::move(rules);
}

TcpProxy::TcpProxy(int target_port) : TcpProxy(target_port, false) {}

TcpProxy::TcpProxy(int target_port, bool connect_mode)
    : target_port_(target_port), connect_mode_(connect_mode) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  // Also reads the chosen port back into address. Errors are checked together here, and the
  // descriptors are closed by hand because the destructor does not run after a throwing
  // constructor.
  if (listen_fd_ < 0 || wake_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    throw std::runtime_error("the test proxy cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Comes last, as run() uses both descriptors from its first round.
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  // The flag is set before the wake-up, so the loop sees it when poll returns. The descriptors
  // stay open until the thread has been joined, because it still uses them.
  stopping_ = true;
  wake();
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void TcpProxy::wake() {
  const std::uint64_t one = 1;
  // Several wake-ups before the next read add up in the counter and cost one round. The result can
  // be ignored: a full counter already keeps poll awake.
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void TcpProxy::go_dark() {
  dark_ = true;
  wake();
}

void TcpProxy::cut_after(std::chrono::milliseconds after) {
  // run() reads this when it accepts a connection, so links already open keep the cut time they
  // have, or none.
  cut_after_ms_ = after.count();
  wake();
}

void TcpProxy::restore() {
  // Affects connections accepted later; run() does not revive links it has marked silent.
  dark_ = false;
  wake();
}

std::vector<std::string> TcpProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string TcpProxy::request_bytes() const {
  std::lock_guard lock(mutex_);
  return request_bytes_;
}

// With routes the whole "host:port" text must match a key, so even "localhost:8080" is refused
// unless listed. Without them, "localhost:8080" loses its 10-character prefix and gives 8080.
int TcpProxy::route(const std::string& target) const {
  std::lock_guard lock(mutex_);
  if (!rules_.routes.empty()) {
    const auto found = rules_.routes.find(target);
    return found == rules_.routes.end() ? -1 : found->second;
  }
  for (const char* host : {"localhost:", "127.0.0.1:"}) {
    const std::string prefix = host;
    if (target.rfind(prefix, 0) == 0) return std::atoi(target.c_str() + prefix.size());
  }
  return -1;
}

namespace {

// Reads exactly `size` bytes into `out` (appended); false when the client is gone.
bool read_exact(int fd, std::size_t size, std::string& out) {
  char c;
  for (std::size_t k = 0; k < size; ++k) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    out += c;
  }
  return true;
}

std::string base64(const std::string& text) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each three bytes become four characters, with = for missing ones: "ab" is 0x61 0x62, padded to
  // 0x616200, which splits into 24, 22 and 8 and gives "YWI=".
  for (std::size_t k = 0; k < text.size(); k += 3) {
    unsigned value = static_cast<unsigned char>(text[k]) << 16;
    if (k + 1 < text.size()) value |= static_cast<unsigned char>(text[k + 1]) << 8;
    if (k + 2 < text.size()) value |= static_cast<unsigned char>(text[k + 2]);
    out += table[(value >> 18) & 63];
    out += table[(value >> 12) & 63];
    out += k + 1 < text.size() ? table[(value >> 6) & 63] : '=';
    out += k + 2 < text.size() ? table[value & 63] : '=';
  }
  return out;
}

}  // namespace

int TcpProxy::tunnel_port(int client) {
  bool socks5;
  std::string username, password;
  {
    // Copies the rules and releases the lock before reading from the network, so a slow client
    // does not block requests().
    std::lock_guard lock(mutex_);
    socks5 = rules_.socks5;
    username = rules_.username;
    password = rules_.password;
  }
  if (socks5) return socks5_tunnel_port(client);
  // The client sends its request head at once and waits for the answer: read up to its end.
  std::string head;
  char c;
  // Reads byte by byte so that anything after the blank line stays in the socket for the tunnel.
  // The head is capped at 8192 bytes.
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(client, &c, 1, 0) != 1) return -1;
    head += c;
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    // Recorded before any check, so refused requests show up in the log too.
    requests_.push_back(line);
    request_bytes_ += head;
  }
  // The header must match exactly, letter case included; the line ends on both sides keep a longer
  // value from passing.
  const bool authorised =
      username.empty() ||
      head.find("\r\nProxy-Authorization: Basic " + base64(username + ":" + password) + "\r\n") !=
          std::string::npos;
  int port = -1;
  const std::string prefix = "CONNECT ";
  // In "CONNECT localhost:8080 HTTP/1.1" the prefix takes 8 characters and the next space is at
  // 22, which leaves the 14 characters "localhost:8080".
  const auto space = line.find(' ', prefix.size());
  if (line.rfind(prefix, 0) == 0 && space != std::string::npos) {
    port = route(line.substr(prefix.size(), space - prefix.size()));
  }
  // Missing credentials win over a refused target, so such a client gets 407 and not 403.
  const std::string answer =
      !authorised ? "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"
      : port > 0  ? "HTTP/1.1 200 Connection established\r\n\r\n"
                  : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  if (!write_all(client, answer.data(), answer.size())) return -1;
  return authorised && port > 0 ? port : -1;
}

int TcpProxy::socks5_tunnel_port(int client) {
  std::string username, password;
  {
    std::lock_guard lock(mutex_);
    username = rules_.username;
    password = rules_.password;
  }
  std::string bytes;
  const auto record = [&] {
    std::lock_guard lock(mutex_);
    request_bytes_ += bytes;
  };
  // Records what was read, sends the answer and returns -1, so a refusal is a single return
  // statement. An empty answer sends nothing.
  const auto reply = [&](const std::string& answer) {
    record();
    write_all(client, answer.data(), answer.size());
    return -1;
  };
  // The greeting is the version, the number of methods and then one byte for each method.
  if (!read_exact(client, 2, bytes) || bytes[0] != 5) return reply("");
  if (!read_exact(client, static_cast<unsigned char>(bytes[1]), bytes)) return reply("");
  const std::string methods = bytes.substr(2);
  // Method 0 means no authentication and 2 means user name and password; the answer 0xff tells the
  // client that none of its methods will do.
  const char wanted = username.empty() ? '\x00' : '\x02';
  if (methods.find(wanted) == std::string::npos) return reply(std::string("\x05\xff", 2));
  // The braces matter: with parentheses this would be five copies of wanted.
  const std::string chosen{'\x05', wanted};
  if (!write_all(client, chosen.data(), chosen.size())) return -1;
  if (!username.empty()) {
    // The login holds a version, a length, the user name, a length and the password. After the
    // third read, login.back() is the password's length. For 01 01 75 02 70 77 the user is the one
    // byte at offset 2 and the password starts at offset 3 + 1 = 4.
    std::string login;
    if (!read_exact(client, 2, login) ||
        !read_exact(client, static_cast<unsigned char>(login[1]), login) ||
        !read_exact(client, 1, login) ||
        !read_exact(client, static_cast<unsigned char>(login.back()), login)) {
      return reply("");
    }
    bytes += login;
    const std::string user = login.substr(2, static_cast<unsigned char>(login[1]));
    const std::string pass = login.substr(3 + user.size());
    if (user != username || pass != password) return reply(std::string("\x01\x01", 2));
    if (!write_all(client, "\x01\x00", 2)) return -1;
  }
  std::string request;
  // Version, command, a reserved byte and the address type: 3 is a name with a length byte in
  // front, 1 is four IPv4 bytes, and other types are answered with error 8.
  if (!read_exact(client, 4, request)) return reply("");
  std::string host;
  if (request[3] == 3) {
    std::string length;
    if (!read_exact(client, 1, length) ||
        !read_exact(client, static_cast<unsigned char>(length[0]), host)) {
      return reply("");
    }
  } else if (request[3] == 1) {
    std::string address;
    if (!read_exact(client, 4, address)) return reply("");
    for (int k = 0; k < 4; ++k) {
      host += (k ? "." : "") + std::to_string(static_cast<unsigned char>(address[k]));
    }
  } else {
    // The explicit length is needed because the answer contains zero bytes, which would otherwise
    // end the string early.
    return reply(std::string("\x05\x08\x00\x01\0\0\0\0\0\0", 10));
  }
  std::string port_bytes;
  if (!read_exact(client, 2, port_bytes)) return reply("");
  // The port comes high byte first: 0x1f 0x90 is 31 * 256 + 144 = 8080.
  const int asked =
      (static_cast<unsigned char>(port_bytes[0]) << 8) | static_cast<unsigned char>(port_bytes[1]);
  const std::string target = host + ":" + std::to_string(asked);
  bytes += request + host + port_bytes;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back("SOCKS5 CONNECT " + target);
  }
  // Command 1 is CONNECT; other commands are refused in the same way as an unknown target.
  const int port = request[1] == 1 ? route(target) : -1;
  if (port < 0) return reply(std::string("\x05\x02\x00\x01\0\0\0\0\0\0", 10));
  record();
  const std::string success("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10);
  if (!write_all(client, success.data(), success.size())) return -1;
  return port;
}

void TcpProxy::run() {
  std::vector<Link> links;
  const auto close_link = [](Link& link) {
    ::close(link.client);
    if (link.upstream >= 0) ::close(link.upstream);
    link.client = -1;
  };
  std::array<char, 65536> buffer;
  while (!stopping_) {
    // Marks the open links for good, which is why restore() does not bring them back.
    if (dark_) {
      for (auto& link : links) link.silent = true;
    }
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& link : links) {
      // A silent link reads nothing; it only notices its client hanging up.
      fds.push_back({link.client, static_cast<short>(link.silent ? POLLRDHUP : POLLIN), 0});
      // poll ignores an entry of -1 but it keeps its place, so each link still takes exactly two
      // entries.
      fds.push_back({link.silent ? -1 : link.upstream, POLLIN, 0});
    }
    int wait_ms = 1000;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& link : links) {
      if (!link.cut_at) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*link.cut_at - now).count();
      // The milliseconds are rounded down, so one is added to avoid waking just before the cut:
      // 250.7 ms left gives 251. A cut time already past gives 0, and the wait never grows beyond
      // a second.
      wait_ms = std::clamp(static_cast<int>(left) + 1, 0, wait_ms);
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) continue;
    // Reading resets the counter; left alone, it would make each later poll return at once.
    if (fds[0].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] auto ignored = ::read(wake_fd_, &count, sizeof count);
    }
    // Link k has its events at 2 + 2k and 3 + 2k, so link 1 uses entries 4 and 5. Links must not
    // be added or erased until this loop is done, or the indices would no longer fit.
    for (std::size_t k = 0; k < links.size(); ++k) {
      Link& link = links[k];
      const short client_events = fds[2 + 2 * k].revents;
      const short upstream_events = fds[3 + 2 * k].revents;
      if (link.silent) {
        if (client_events & (POLLRDHUP | POLLHUP | POLLERR)) close_link(link);
        continue;
      }
      // Once the cut time has passed, waiting data is no longer forwarded and the link is closed.
      bool open = !link.cut_at || std::chrono::steady_clock::now() < *link.cut_at;
      if (open && client_events != 0) {
        const ssize_t n = ::recv(link.client, buffer.data(), buffer.size(), 0);
        // End of file or an error on either side closes both; a link is not kept half open in one
        // direction.
        open = n > 0 && write_all(link.upstream, buffer.data(), static_cast<std::size_t>(n));
      }
      if (open && upstream_events != 0) {
        const ssize_t n = ::recv(link.upstream, buffer.data(), buffer.size(), 0);
        open = n > 0 && write_all(link.client, buffer.data(), static_cast<std::size_t>(n));
      }
      if (!open) close_link(link);
    }
    std::erase_if(links, [](const Link& link) { return link.client < 0; });

    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Counted before the exchange, so connections that are then refused count as well.
      ++accepted_;
      // Reads dark_ afresh, since go_dark() may have been called while poll was waiting.
      Link link{client, -1, dark_.load(), std::nullopt};
      if (const auto after = cut_after_ms_.load(); after > 0) {
        // The time starts before the proxy exchange, which therefore uses up part of it.
        link.cut_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(after);
      }
      // The exchange runs on this thread, so the other links wait until it ends. The client gets
      // its success answer before the target is connected; if that connection fails, it just sees
      // a close.
      const int target_port = connect_mode_ ? tunnel_port(client) : target_port_;
      if (target_port < 0) {
        close_link(link);
        continue;
      }
      // A dark proxy in connect mode still answers the exchange, but the link then has no
      // upstream.
      if (!link.silent) {
        link.upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = loopback(target_port);
        const int yes = 1;
        ::setsockopt(link.upstream, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        if (::connect(link.upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) !=
            0) {
          close_link(link);
          continue;
        }
      }
      links.push_back(link);
    }
  }
  for (auto& link : links) close_link(link);
}

}  // namespace quorvin::test_support
