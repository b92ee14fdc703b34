#pragma once
// Facts about the host (the inventory every heartbeat carries) and one utilisation reading.
// Every call probes afresh; nothing is cached.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvin/common/json_util.hpp"

namespace quorvin {

// The address the outbound-address probe "connects" a UDP socket to. A documentation address
// that the default route carries like any public one; no packet is ever sent to it.
inline constexpr const char* OUTBOUND_PROBE_ADDRESS = "192.0.2.1";

// The eight probes. None fails: each returns its fallback instead.
std::string get_hostname();
std::string get_platform();
std::string get_os_version();                 // "sysname release (version)"
std::string get_cpu_model();                  // the model, the generic description or "Unknown"
std::int64_t get_ram_mb();                    // 0 when unknown
std::int64_t get_disk_gb();                   // size of the file system holding "/"; 0 when unknown
std::vector<std::string> get_ip_addresses();  // possibly empty
std::string get_mac_address();                // "aa:bb:cc:dd:ee:ff"

// The inventory map: hostname, platform, os_version, cpu_model, ram_mb, disk_gb, ip_addresses,
// mac_address, in that order.
Json collect_system_info();

// One utilisation reading: cpu_percent (over a one-second sample, so the call blocks that
// long), memory_percent, memory_used_mb, disk_percent, disk_used_gb, in that order. The
// percentages are rounded to one decimal. Empty when the host offers no utilisation figures
// (on Linux: no /proc/stat). Throws RuntimeError when a reading fails although they exist.
Json collect_metrics();

// The local IPv4 address of the interface that carries the default route, found by connecting
// a UDP socket to OUTBOUND_PROBE_ADDRESS port 80 (which sends nothing); absent without a route.
std::optional<std::string> get_outbound_address();

// Pieces of the probes, exposed so they can be checked on any host.

// MemTotal of a /proc/meminfo text in MiB (kB / 1024, rounded down); 0 without a usable line.
std::int64_t ram_mb_from_meminfo(std::string_view meminfo);

// The "model name" of a /proc/cpuinfo text: the first such line, the text after its first ":"
// up to the next ":", trimmed. Absent when there is no such line.
std::optional<std::string> cpu_model_from_cpuinfo(std::string_view cpuinfo);

// A probed model, or else the generic processor description, or else "Unknown".
std::string cpu_model_or_fallback(const std::optional<std::string>& probed,
                                  const std::string& generic);

// The 48-bit node value as six lower-case hexadecimal pairs joined by ":".
std::string format_mac_address(std::uint64_t node);

// Chooses the reported hardware address among the interfaces' (in interface order, loopback
// left out): the first globally unique one, else the first locally administered one, else 0.
std::uint64_t choose_hardware_address(const std::vector<std::uint64_t>& candidates);

// The inventory's address list from the resolver's answers for the host name: "127.0.0.1"
// and repeats left out, first occurrences in order; the outbound address appended when
// nothing else remains.
std::vector<std::string> ip_addresses_from(const std::vector<std::string>& resolved,
                                           const std::optional<std::string>& outbound);

}  // namespace quorvin
