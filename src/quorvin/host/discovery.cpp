// The ping sweep of the local /24.
#include "quorvin/host/discovery.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/host/system_info.hpp"
#include "quorvin/host/system_info_os.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/os/process.hpp"

namespace quorvin {
namespace {

Logger logger() { return get_logger("quorvin.discovery"); }

// One dotted quad; absent when the text is not one.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part_index = 0; part_index < 4; ++part_index) {
    // Without a further dot, find returns npos and the minimum turns it into the end of the text,
    // which marks the last part.
    const size_t end = std::min(text.find('.'), text.size());
    const std::string_view part = text.substr(0, end);
    // Leading zeros are refused because some readers take them as octal: "0" passes, "01" does
    // not. Three digits at most keep `value` far from overflow.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    const bool last = part_index == 3;
    // Three dots between four parts, and nothing after the fourth.
    if (last != (end == text.size())) return std::nullopt;
    if (!last) text.remove_prefix(end + 1);
  }
  return address;
}

}  // namespace

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

Ipv4Network parse_ipv4_network(const std::string& text) {
  const auto invalid = [&] {
    return ValueError(quoted_form(text) + " does not appear to be an IPv4 network");
  };
  const size_t slash = text.find('/');
  const auto address = parse_ipv4(std::string_view(text).substr(0, slash));
  if (!address) throw invalid();
  int prefix = 32;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    // At most two digits reach stoi, so it cannot overflow or throw. A mask in dotted form is
    // refused here too.
    if (digits.empty() || digits.size() > 2 || (digits.size() > 1 && digits[0] == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw invalid();
    }
    prefix = std::stoi(digits);
    if (prefix > 32) throw invalid();
  }
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask separately. Prefix 24
  // shifts by 8 and gives 0xFFFFFF00.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return {*address & mask, prefix};
}

namespace {

// The first host address and the number of hosts, without listing them.
struct HostRange {
  std::uint32_t first = 0;
  // 64 bits wide because a prefix of 0 spans 2^32 addresses, one more than 32 bits can count.
  std::uint64_t count = 0;
  std::uint32_t at(std::uint64_t index) const { return first + static_cast<std::uint32_t>(index); }
};

HostRange host_range(const Ipv4Network& network) {
  const std::uint64_t size = std::uint64_t{1} << (32 - network.prefix);
  // A /24 has 256 addresses, less the network and broadcast ones: 254 hosts from .1 on. A /31 and
  // a /32 set none aside and keep 2 and 1; subtracting 2 from the single address of a /32 would
  // wrap around.
  if (network.prefix >= 31) return {network.network, size};
  return {network.network + 1, size - 2};
}

}  // namespace

// Builds the full list in memory, 16777214 entries for a /8. The sweep works from the range
// directly and does not need it.
std::vector<std::uint32_t> host_addresses(const Ipv4Network& network) {
  const HostRange range = host_range(network);
  std::vector<std::uint32_t> hosts;
  hosts.reserve(range.count);
  for (std::uint64_t i = 0; i < range.count; ++i) hosts.push_back(range.at(i));
  return hosts;
}

// The /24 is assumed around the outbound address, whatever mask the interface has. Failures become
// an absent value, which the sweep reports as a warning and an empty result.
std::optional<std::string> _get_local_subnet() {
  try {
    const auto address = get_outbound_address();
    if (!address) return std::nullopt;
    const Ipv4Network network = parse_ipv4_network(*address + "/24");
    return ipv4_text(network.network) + "/24";
  } catch (...) {
    return std::nullopt;
  }
}

bool _ping(const std::string& ip, int timeout_seconds, const std::function<bool()>& should_stop) {
  try {
    std::vector<std::string> argv;
    if (platform_id() == "win32") {
      // Windows ping takes its wait in milliseconds, so 1 second is passed as 1000.
      argv = {"ping", "-n", "1", "-w", std::to_string(timeout_seconds * 1000), ip};
    } else {
      argv = {"ping", "-c", "1", "-W", std::to_string(timeout_seconds), ip};
    }
    ProcessOptions options;
    // Two seconds more than ping's own wait, so that ping normally ends by itself and this limit
    // catches only one that hangs.
    options.timeout = std::chrono::seconds(timeout_seconds + 2);
    options.should_stop = should_stop;
    // The output is of no interest; it is discarded.
    const ProcessResult result = run_process(argv, options);
    // A ping that timed out, was stopped or could not be started counts as no answer.
    return !result.timed_out && !result.stopped && result.exit_code == 0;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> _resolve_hostname(const std::string& ip) {
  try {
    return host::reverse_name(ip);
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<Json> discover_devices(const std::optional<std::string>& subnet, int max_workers,
                                   const std::function<bool()>& should_stop) {
  if (max_workers < 1) throw ValueError("max_workers must be greater than 0");
  std::optional<std::string> target = subnet;
  // Only an absent subnet is looked up. One passed in is used as given, and a malformed one throws
  // ValueError from parse_ipv4_network below.
  if (!target) target = _get_local_subnet();
  if (!target) {
    logger()->warn("Could not determine local subnet");
    return {};
  }
  logger()->info("Scanning subnet {}", *target);
  const HostRange hosts = host_range(parse_ipv4_network(*target));

  // Each worker takes the next address in ascending order until none is left, so at most
  // `max_workers` pings run at once and the pool is gone before any look-up starts. A stop
  // seen by any worker is kept, so the others start no further ping and kill the one they run.
  std::vector<std::uint32_t> alive;
  std::atomic<bool> stopped{false};
  {
    // Runs on all workers, so `should_stop` has to bear being called from several threads at once.
    // An empty one means the sweep cannot be stopped. Once true, the answer stays true without
    // asking again.
    const std::function<bool()> stop_seen = [&stopped, &should_stop] {
      if (stopped.load()) return true;
      if (!should_stop || !should_stop()) return false;
      stopped.store(true);
      return true;
    };
    std::mutex alive_mutex;
    std::atomic<std::uint64_t> next{0};
    // No more threads than addresses: a /30 has 2 hosts, so max_workers of 50 still starts only 2.
    const auto worker_count = static_cast<size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(max_workers), hosts.count));
    std::vector<std::thread> workers;
    workers.reserve(worker_count);
    const auto work = [&] {
      // The atomic increment hands each index to one worker. Every worker may push the counter one
      // past the end, which the comparison with the count absorbs.
      for (std::uint64_t index = next++; index < hosts.count && !stop_seen(); index = next++) {
        if (_ping(ipv4_text(hosts.at(index)), 1, stop_seen)) {
          // The lock covers the list alone, not the ping, so workers do not wait for each other's
          // pings.
          std::lock_guard hold(alive_mutex);
          alive.push_back(hosts.at(index));
        }
      }
    };
    try {
      for (size_t i = 0; i < worker_count; ++i) workers.emplace_back(work);
    } catch (...) {
      next = hosts.count;  // no thread for a further worker: stop the others and give up
      // The threads already started must be joined before the exception leaves, since destroying a
      // joinable std::thread terminates the process.
      for (auto& worker : workers) worker.join();
      throw;
    }
    // After the joins no worker is left, so `alive` can be read and sorted without the mutex.
    for (auto& worker : workers) worker.join();
  }
  // A stopped sweep returns nothing, not even the hosts already found, so a partial list cannot
  // pass for a full one.
  if (stopped.load()) {
    logger()->info("Sweep of {} stopped: the agent is shutting down", *target);
    return {};
  }
  logger()->info("Found {} alive hosts on {}", alive.size(), *target);

  // Workers finish in no fixed order. Sorting the numbers rather than their text puts .9 before
  // .10.
  std::sort(alive.begin(), alive.end());
  std::vector<Json> devices;
  devices.reserve(alive.size());
  for (std::uint32_t address : alive) {
    // The reverse look-ups run one after another: a stop between two ends the sweep too.
    if (should_stop && should_stop()) {
      logger()->info("Sweep of {} stopped: the agent is shutting down", *target);
      return {};
    }
    const std::string ip = ipv4_text(address);
    Json record = Json::object();
    record["ip_address"] = ip;
    const auto name = _resolve_hostname(ip);
    // The key is present in every record, with null when the look-up found no name or failed.
    record["hostname"] = name ? Json(*name) : Json(nullptr);
    record["device_type"] = "UNKNOWN";
    record["status"] = "ONLINE";
    devices.push_back(std::move(record));
  }
  return devices;
}

}  // namespace quorvin
