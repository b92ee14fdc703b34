// HTTP CONNECT and SOCKS5, as the tunnels to the broker speak them.
#include "quorvin/mqtt/proxy_tunnel.hpp"

#include <openssl/evp.h>

#include <array>
#include <vector>

#include "quorvin/os/net_socket.hpp"
#include "quorvin/os/stream_socket.hpp"

namespace quorvin::mqtt {

namespace {

// The longest answer head a proxy may send before the tunnel opens.
constexpr std::size_t MAX_HEAD = 8192;

// Reads exactly `size` bytes. Throws ProxyError naming `what` when the stream ends first.
std::string read_exact(const ReadSome& read, std::size_t size, const std::string& what) {
  // A stream may deliver fewer bytes than asked for, so the loop asks for the remainder: 4 bytes
  // can come as 1 and then 3. A size of 0 returns an empty string without reading, which covers
  // empty names in the SOCKS5 messages.
  std::string out(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    const long n = read(out.data() + have, size - have);
    if (n <= 0) throw ProxyError(what + ": the connection ended");
    have += static_cast<std::size_t>(n);
  }
  return out;
}

void write_or_throw(const WriteAll& write, const std::string& bytes, const std::string& what) {
  if (!write(bytes.data(), bytes.size())) throw ProxyError(what + ": the connection ended");
}

std::string base64(const std::string& text) {
  // Every 3 bytes, or a part of 3, become 4 characters, and the encoder adds a zero byte that its
  // result does not count: 7 bytes need 4 * 3 + 1 = 13 places and give a text of 12.
  std::vector<unsigned char> out(4 * ((text.size() + 2) / 3) + 1);
  const int length =
      EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
}

// A colon in the host means an IPv6 address, which needs brackets to keep its colons apart from
// the port's: "::1" and 8883 give "[::1]:8883".
std::string authority(const std::string& host, int port) {
  const bool bracket = host.find(':') != std::string::npos;
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

// Returns with the stream just past the blank line of the answer, so the next byte read belongs to
// the tunnel. Any other outcome throws ProxyError, and the caller still owns the connection.
void http_connect(const ProxyChoice& proxy, const std::string& host, int port, const ReadSome& read,
                  const WriteAll& write) {
  const std::string where = "the proxy " + proxy.shown();
  const std::string target = authority(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.username.empty() || !proxy.password.empty()) {
    request +=
        "Proxy-Authorization: Basic " + base64(proxy.username + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";
  write_or_throw(write, request, where);
  // One byte at a time: nothing past the head may be taken from the tunnel.
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Bounds the memory and time a proxy can take by never ending its head.
    if (head.size() >= MAX_HEAD) throw ProxyError(where + " sent an answer head over 8 KiB");
    head += read_exact(read, 1, where);
  }
  const std::string status_line = head.substr(0, head.find("\r\n"));
  const auto space = status_line.find(' ');
  // Three characters must follow the first space, so the index below is in range: in "HTTP/1.1 200
  // OK" the space is at 8 and the length 15 is at least 12.
  const bool http = status_line.rfind("HTTP/", 0) == 0 && space != std::string::npos &&
                    status_line.size() >= space + 4;
  if (!http) throw ProxyError(where + " did not answer the CONNECT request as HTTP");
  // The whole 2xx class opens the tunnel. Anything else, such as 407 for missing credentials, puts
  // the status line into the error.
  if (status_line[space + 1] != '2') {
    throw ProxyError(where + " refused the tunnel to " + target + ": " + status_line);
  }
}

void socks5_connect(const ProxyChoice& proxy, const std::string& host, int port,
                    const ReadSome& read, const WriteAll& write) {
  const std::string where = "the proxy " + proxy.shown();
  const bool credentials = !proxy.username.empty() || !proxy.password.empty();
  // Each of these is sent behind a one-byte length; 256 would be sent as 0 and shift everything
  // after it.
  if (proxy.username.size() > 255 || proxy.password.size() > 255 || host.size() > 255) {
    throw ProxyError(where + ": a name or credential over 255 bytes");
  }
  write_or_throw(
      write, credentials ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3), where);
  const std::string method = read_exact(read, 2, where);
  if (method[0] != 5 || method[1] != (credentials ? 2 : 0)) {
    throw ProxyError(where + " accepts none of the offered authentication methods");
  }
  if (credentials) {
    // The login has its own version, 1, then each text behind its length: "ab" and "c" go out as
    // 1, 2, a, b, 1, c.
    std::string login("\x01", 1);
    login += static_cast<char>(proxy.username.size());
    login += proxy.username;
    login += static_cast<char>(proxy.password.size());
    login += proxy.password;
    write_or_throw(write, login, where);
    if (read_exact(read, 2, where)[1] != 0) throw ProxyError(where + " refused the credentials");
  }
  // Address type 3 sends the host as a name, which leaves looking it up to the proxy.
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(host.size());
  request += host;
  // High byte first: 8883 is 0x22b3 and goes out as 0x22, 0xb3.
  request += static_cast<char>((port >> 8) & 0xff);
  request += static_cast<char>(port & 0xff);
  write_or_throw(write, request, where);
  const std::string reply = read_exact(read, 4, where);
  if (reply[0] != 5 || reply[1] != 0) {
    throw ProxyError(where + " refused the tunnel to " + authority(host, port) + " (SOCKS reply " +
                     std::to_string(static_cast<unsigned char>(reply[1])) + ")");
  }
  // The bound address, which nobody needs.
  const auto type = static_cast<unsigned char>(reply[3]);
  // The address takes 4 bytes for IPv4, 16 for IPv6, or a length byte and that many for a name;
  // the last read adds 2 for the port. All of it must be consumed, or the leftover would be taken
  // for the tunnel's first bytes.
  std::size_t rest = type == 1 ? 4 : type == 4 ? 16 : 0;
  if (type == 3) rest = static_cast<unsigned char>(read_exact(read, 1, where)[0]);
  if (rest == 0 && type != 3) throw ProxyError(where + " sent an unknown SOCKS address type");
  read_exact(read, rest + 2, where);
}

// The server side of the handshake: method, login, then request. It returns without answering the
// request, so the caller owes the client a socks5_answer() once it knows whether the tunnel
// opened. On the refusals that send a reply, the result of that write is ignored, since the throw
// ends the connection's use anyway.
Socks5Target socks5_accept(const std::string& username, const std::string& password,
                           const ReadSome& read, const WriteAll& write) {
  const std::string where = "the tunnel's client";
  const std::string greeting = read_exact(read, 2, where);
  if (greeting[0] != 5) throw ProxyError(where + " does not speak SOCKS5");
  const std::string methods = read_exact(read, static_cast<unsigned char>(greeting[1]), where);
  if (methods.find('\x02') == std::string::npos) {
    write(std::string("\x05\xff", 2).data(), 2);
    throw ProxyError(where + " offered no user name and password");
  }
  write_or_throw(write, std::string("\x05\x02", 2), where);
  const std::string version = read_exact(read, 2, where);
  // The byte after the version is already the length of the user name; the password's length
  // follows the name. Both are read before either is judged.
  const std::string user = read_exact(read, static_cast<unsigned char>(version[1]), where);
  const std::string pass =
      read_exact(read, static_cast<unsigned char>(read_exact(read, 1, where)[0]), where);
  if (version[0] != 1 || user != username || pass != password) {
    write(std::string("\x01\x01", 2).data(), 2);
    throw ProxyError(where + " gave the wrong credentials");
  }
  write_or_throw(write, std::string("\x01\x00", 2), where);
  const std::string head = read_exact(read, 4, where);
  // Command 1 is CONNECT, the only one served; the reply's code 7 means "command not supported".
  if (head[0] != 5 || head[1] != 1) {
    write(std::string("\x05\x07\x00\x01\0\0\0\0\0\0", 10).data(), 10);
    throw ProxyError(where + " asked for something other than a connection");
  }
  Socks5Target target;
  const auto type = static_cast<unsigned char>(head[3]);
  if (type == 3) {
    target.host =
        read_exact(read, static_cast<unsigned char>(read_exact(read, 1, where)[0]), where);
  } else if (type == 1) {
    const std::string bytes = read_exact(read, 4, where);
    for (int k = 0; k < 4; ++k) {
      target.host += (k ? "." : "") + std::to_string(static_cast<unsigned char>(bytes[k]));
    }
  } else if (type == 4) {
    const std::string bytes = read_exact(read, 16, where);
    static const char* digits = "0123456789abcdef";
    // Writes eight groups of four digits without shortening, so the address ::1 comes out with
    // seven groups of 0000 and then 0001.
    for (int k = 0; k < 16; k += 2) {
      if (k) target.host += ':';
      for (int b = k; b < k + 2; ++b) {
        target.host += digits[static_cast<unsigned char>(bytes[b]) >> 4];
        target.host += digits[static_cast<unsigned char>(bytes[b]) & 0xf];
      }
    }
  } else {
    // Code 8 means "address type not supported". The length of the address is unknown then, so the
    // rest of the request cannot be read.
    write(std::string("\x05\x08\x00\x01\0\0\0\0\0\0", 10).data(), 10);
    throw ProxyError(where + " sent an unknown address type");
  }
  const std::string port = read_exact(read, 2, where);
  // The casts keep bytes from 0x80 up from turning negative where char is signed: 0x22 and 0xb3
  // give 8883.
  target.port = (static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]);
  return target;
}

bool socks5_answer(bool opened, const WriteAll& write) {
  // Code 0 is success and 1 a general failure; the bound address is sent as an IPv4 address and
  // port of zeros. The length of 10 is given because the text is full of zero bytes.
  const std::string reply(opened ? "\x05\x00\x00\x01\0\0\0\0\0\0" : "\x05\x01\x00\x01\0\0\0\0\0\0",
                          10);
  return write(reply.data(), reply.size());
}

int open_tunnel(const ProxyChoice& proxy, const std::string& host, int port,
                std::chrono::milliseconds timeout) {
  const int socket = connect_tcp(proxy.host, proxy.port, timeout);
  // Reads and writes are bounded by the socket's own time-outs (connect_tcp sets them).
  const ReadSome read = [socket](char* data, std::size_t size) {
    return receive_some(socket, data, size);
  };
  const WriteAll write = [socket](const char* data, std::size_t size) {
    return send_all(socket, data, size);
  };
  try {
    if (proxy.kind == ProxyChoice::Kind::socks5) {
      socks5_connect(proxy, host, port, read, write);
    } else {
      http_connect(proxy, host, port, read, write);
    }
  } catch (...) {
    // Until the handshake is done nobody else knows the socket, so it is closed here on any
    // exception. After a normal return it is the caller's to close.
    close_socket(socket);
    throw;
  }
  return socket;
}

}  // namespace quorvin::mqtt
