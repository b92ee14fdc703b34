// Host facts that Linux and macOS obtain the same way: uname, the resolver, sockets, statvfs.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

#include "quorvin/host/system_info_os.hpp"

namespace quorvin::host {

// Answers the host questions that Linux and macOS share, each with a direct system or resolver
// call and no state kept between calls. Failures do not throw here: they come back as empty text,
// an empty list or an absent value, and the callers choose the fallback. The two Windows-only
// queries are constant stubs, so the portable code links on every system.
SystemNames system_names() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return {names.sysname, names.release, names.version, names.machine};
}

std::string host_name() {
  char name[256] = {};  // the longest host name POSIX systems allow is 255 bytes
  // Passing one byte less keeps the final zero in place even when the name is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::optional<std::string> registry_processor_name() { return std::nullopt; }

std::uint64_t global_total_physical() { return 0; }

std::vector<std::string> resolve_ipv4(const std::string& name) {
  std::vector<std::string> addresses;
  addrinfo hints{};
  // The socket type stays open, so the resolver may list an address once per type;
  // ip_addresses_from drops the repeats.
  hints.ai_family = AF_INET;
  addrinfo* results = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0) return addresses;
  for (const addrinfo* entry = results; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) addresses.push_back(text);
  }
  ::freeaddrinfo(results);
  return addresses;
}

std::optional<std::string> reverse_name(const std::string& ip) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return std::nullopt;
  char name[NI_MAXHOST] = {};
  // NI_NAMEREQD makes a missing name an error; without it the numeric address would come back as
  // if it were a name.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, name, sizeof name,
                    nullptr, 0, NI_NAMEREQD) != 0) {
    return std::nullopt;
  }
  return std::string(name);
}

std::optional<std::string> connected_local_address(const std::string& target, int port) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, target.c_str(), &remote.sin_addr) != 1) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // Connecting a datagram socket sends nothing; it makes the system pick a route and thereby the
  // local address that getsockname reads.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) result = std::string(text);
  }
  ::close(fd);
  return result;
}

std::optional<DiskUsage> disk_usage(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // Block counts are in units of f_frsize; f_bsize stands in when that is zero.
  const std::uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
  DiskUsage usage;
  usage.total = static_cast<std::uint64_t>(info.f_blocks) * unit;
  const std::uint64_t free = static_cast<std::uint64_t>(info.f_bfree) * unit;
  usage.used = usage.total > free ? usage.total - free : 0;
  // f_bavail leaves out the blocks reserved for privileged users, which f_bfree includes, so used
  // plus available can be less than total.
  usage.available = static_cast<std::uint64_t>(info.f_bavail) * unit;
  return usage;
}

}  // namespace quorvin::host
