#pragma once
// What each operating system supplies to the host probes; one source file per system
// (system_info_posix.cpp with _linux or _darwin, or system_info_windows.cpp).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::host {

// The system-identification facility: uname on POSIX, the Windows version elsewhere.
struct SystemNames {
  std::string system;   // "Linux", "Darwin", "Windows"
  std::string release;  // kernel release
  std::string version;  // kernel build text
  std::string machine;  // the generic processor description, e.g. "x86_64"; may be empty
};
SystemNames system_names();

std::string host_name();

// The processor name from the Windows registry; absent on failure and on other systems.
std::optional<std::string> registry_processor_name();

// ullTotalPhys from GlobalMemoryStatusEx (0 when the call fails); 0 on other systems.
std::uint64_t global_total_physical();

// The hardware addresses of the interfaces as 48-bit numbers, loopback left out.
std::vector<std::uint64_t> hardware_addresses();

// IPv4 addresses the resolver gives for `name` (IPv4 only, any socket type, so repeats are
// possible), in its order; empty when resolution fails.
std::vector<std::string> resolve_ipv4(const std::string& name);

// The primary name reverse resolution gives for an IPv4 address text; absent on failure.
std::optional<std::string> reverse_name(const std::string& ip);

// The local address of a UDP socket connected to `target`:`port`; absent on any failure.
std::optional<std::string> connected_local_address(const std::string& target, int port);

struct DiskUsage {
  std::uint64_t total = 0;      // bytes
  std::uint64_t used = 0;       // total - free
  std::uint64_t available = 0;  // for unprivileged users
};
// Usage of the file system holding `path`; absent on failure.
std::optional<DiskUsage> disk_usage(const std::string& path);

struct MemoryUsage {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes that could be given out without swapping
};

// Utilisation readings. `utilisation_available` tells whether the system offers them at all;
// the readings throw RuntimeError when they fail nonetheless.
bool utilisation_available();
// System-wide CPU use in percent over `sample`, blocking for that long.
double cpu_percent(std::chrono::milliseconds sample);
MemoryUsage memory_usage();

}  // namespace quorvin::host
