#pragma once
// The LAN sweep: ping every host of the local /24 in parallel and name the ones that answer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorvin/common/json_util.hpp"

namespace quorvin {

inline constexpr int DEFAULT_DISCOVERY_WORKERS = 50;

// Sweeps `subnet` (CIDR text such as 192.168.1.0/24; host bits are cleared), or the local /24
// when it is absent, with at most `max_workers` pings at a time. Returns one record per live
// address in numeric order: ip_address, hostname (text or null), device_type "UNKNOWN",
// status "ONLINE". Logs "Scanning subnet %s" and "Found %d alive hosts on %s"; without a
// local subnet logs "Could not determine local subnet" and returns an empty list without
// starting anything. Throws ValueError for a subnet text that is not an IPv4 network or a
// max_workers below 1.
// `should_stop` (empty: never) is asked by every worker before each ping and about every 50 ms
// while one runs, on the workers' threads, so it must be safe to call from any thread. Once it
// answers true no ping is started, running ones are killed with their children, and the call
// returns an empty list without look-ups, logging "Sweep of %s stopped" instead of the count.
std::vector<Json> discover_devices(const std::optional<std::string>& subnet = std::nullopt,
                                   int max_workers = DEFAULT_DISCOVERY_WORKERS,
                                   const std::function<bool()>& should_stop = {});

// The /24 around the outbound-interface address ("10.20.30.0/24"), or absent.
std::optional<std::string> _get_local_subnet();

// Runs the system's ping once for `ip` (found on PATH) and says whether it exited with 0.
// The process is killed after timeout_seconds + 2 s, or as soon as `should_stop` (asked about
// every 50 ms) answers true; every failure and a stop count as not alive. Any thread.
bool _ping(const std::string& ip, int timeout_seconds = 1,
           const std::function<bool()>& should_stop = {});

// The primary name reverse resolution gives for `ip`, or absent.
std::optional<std::string> _resolve_hostname(const std::string& ip);

// An IPv4 network parsed from CIDR text.
struct Ipv4Network {
  std::uint32_t network = 0;  // host bits cleared
  int prefix = 32;
};

// Parses "a.b.c.d/n" (or a bare address as /32), clearing host bits. Dotted quads are four
// decimal numbers 0-255 without leading zeros. Throws ValueError.
Ipv4Network parse_ipv4_network(const std::string& text);

// The network's host addresses in ascending order: all but the network and broadcast address;
// a /31 has both of its addresses as hosts and a /32 its one address.
std::vector<std::uint32_t> host_addresses(const Ipv4Network& network);

std::string ipv4_text(std::uint32_t address);

}  // namespace quorvin
