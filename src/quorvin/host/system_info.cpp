// Host inventory and utilisation: the portable probes and parsers.
#include "quorvin/host/system_info.hpp"

#include <chrono>
#include <cmath>

#include "quorvin/common/errors.hpp"
#include "quorvin/host/system_info_os.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/os/process.hpp"

namespace quorvin {
namespace {

// Gathers a host's inventory and one utilisation reading as JSON objects, taking raw figures from
// the quorvin::host layer and doing the parsing, choosing and rounding here. collect_system_info
// runs the get_ probes one after another; those for processor, memory, disk and IP addresses turn
// an exception into a fallback value, so one unreadable source does not cost the whole inventory.
// collect_metrics instead lets exceptions through, so that a failed reading is not mistaken for a
// zero. The helpers that take text or lists ask nothing of the system, and no state is kept
// between calls.
constexpr std::uint64_t MIB = 1048576;
constexpr std::uint64_t GIB = 1073741824;
constexpr auto SYSCTL_TIMEOUT = std::chrono::seconds(5);

// The result is a view into the caller's characters, so it must be copied before that text goes
// away. Empty or all-blank text gives an empty view.
std::string_view trim(std::string_view text) {
  const char* blanks = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Calls `visit` with each line (without its line end) until it returns true.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  // Either character of a "\r\n" pair ends a line, so "a\r\nb" is visited as "a", "" and "b";
  // visitors must tolerate the extra empty line.
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, end);
    if (visit(line)) return;
    // Needed for a last line without a line end: npos + 1 wraps to 0, so remove_prefix would drop
    // nothing and the loop would never finish.
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// A plain decimal count: digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because a wrapped product would look valid. With value
    // 1844674407370955161, digit 5 still fits and gives UINT64_MAX, while digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The trimmed standard output of `sysctl -n name`; absent when it fails, times out or exits
// non-zero.
std::optional<std::string> sysctl_value(const std::string& name) {
  ProcessOptions options;
  options.timeout = SYSCTL_TIMEOUT;
  options.capture_output = true;
  options.merge_stderr = false;
  const ProcessResult result = run_process({"sysctl", "-n", name}, options);
  if (result.timed_out || result.exit_code != 0) return std::nullopt;
  return std::string(trim(result.output));
}

double round_to_tenth(double value) { return std::round(value * 10.0) / 10.0; }

double percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0.0;
  // Converting to double first keeps part * 100 from overflowing 64 bits. 1 of 3 gives 33.333...,
  // reported as 33.3.
  return round_to_tenth(static_cast<double>(part) * 100.0 / static_cast<double>(whole));
}

}  // namespace

// "MemTotal:  16384000 kB" is cut at its first blank, leaving "16384000 kB"; the digits up to the
// next blank divided by 1024 give 16000. The first MemTotal line ends the scan even if its count
// cannot be parsed, and the result then stays 0.
std::int64_t ram_mb_from_meminfo(std::string_view meminfo) {
  std::int64_t mb = 0;
  for_each_line(meminfo, [&](std::string_view line) {
    if (line.substr(0, 8) != "MemTotal") return false;
    // The second field separated by white space: the count in kB.
    std::string_view rest = trim(line);
    const size_t gap = rest.find_first_of(" \t");
    if (gap == std::string_view::npos) return true;
    rest = trim(rest.substr(gap));
    const auto kb = parse_count(rest.substr(0, rest.find_first_of(" \t")));
    if (kb) mb = static_cast<std::int64_t>(*kb / 1024);
    return true;
  });
  return mb;
}

// "model name : Foo CPU: rev 2" gives "Foo CPU". Linux repeats the entry for each logical
// processor, so the visitor stops at the first; if that one has no colon, the result is absent.
std::optional<std::string> cpu_model_from_cpuinfo(std::string_view cpuinfo) {
  std::optional<std::string> model;
  for_each_line(cpuinfo, [&](std::string_view line) {
    if (line.substr(0, 10) != "model name") return false;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view value = line.substr(colon + 1);
      model = std::string(trim(value.substr(0, value.find(':'))));
    }
    return true;
  });
  return model;
}

std::string cpu_model_or_fallback(const std::optional<std::string>& probed,
                                  const std::string& generic) {
  if (probed) return *probed;
  if (!generic.empty()) return generic;
  return "Unknown";
}

std::string format_mac_address(std::uint64_t node) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // The shift must be signed: the loop ends when it reaches -8, and an unsigned one would wrap and
  // go on. The highest byte comes first, so 0x0a1b2c3d4e5f becomes "0a:1b:2c:3d:4e:5f".
  for (int shift = 40; shift >= 0; shift -= 8) {
    const unsigned byte = static_cast<unsigned>((node >> shift) & 0xff);
    if (!text.empty()) text += ':';
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text;
}

std::uint64_t choose_hardware_address(const std::vector<std::uint64_t>& candidates) {
  std::uint64_t local = 0;
  for (std::uint64_t node : candidates) {
    node &= 0xffffffffffffULL;
    if (node == 0) continue;
    // Bit 0x02 of the first octet marks an address assigned by software, as virtual interfaces
    // often have: 02:42:ac:11:00:02 has it set, 00:1b:21:00:00:01 does not.
    const bool locally_administered = (node >> 40) & 0x02;
    if (!locally_administered) return node;
    // Zero can stand for "none kept yet" because zero nodes were skipped above.
    if (local == 0) local = node;
  }
  return local;
}

std::vector<std::string> ip_addresses_from(const std::vector<std::string>& resolved,
                                           const std::optional<std::string>& outbound) {
  std::vector<std::string> addresses;
  for (const auto& address : resolved) {
    if (address == "127.0.0.1") continue;
    bool seen = false;
    for (const auto& listed : addresses) seen = seen || listed == address;
    if (!seen) addresses.push_back(address);
  }
  if (addresses.empty() && outbound) addresses.push_back(*outbound);
  return addresses;
}

std::optional<std::string> get_outbound_address() {
  try {
    auto address = host::connected_local_address(OUTBOUND_PROBE_ADDRESS, 80);
    // An unbound socket reads as 0.0.0.0, which is no address of this host.
    if (address && *address == "0.0.0.0") return std::nullopt;
    return address;
  } catch (...) {
    return std::nullopt;
  }
}

std::string get_hostname() { return host::host_name(); }

std::string get_platform() { return platform_id(); }

std::string get_os_version() {
  const host::SystemNames names = host::system_names();
  return names.system + " " + names.release + " (" + names.version + ")";
}

// An exception or a missing entry in the platform's own source leads to the generic machine name,
// and a failure there too leads to "Unknown".
std::string get_cpu_model() {
  std::optional<std::string> model;
  try {
    const std::string platform = platform_id();
    if (platform == "darwin") {
      model = sysctl_value("machdep.cpu.brand_string");
    } else if (platform == "win32") {
      if (auto name = host::registry_processor_name()) model = std::string(trim(*name));
    } else {
      model = cpu_model_from_cpuinfo(read_file("/proc/cpuinfo"));
    }
  } catch (...) {
    model.reset();
  }
  if (model) return *model;
  std::string generic;
  try {
    generic = host::system_names().machine;
  } catch (...) {
  }
  return cpu_model_or_fallback(std::nullopt, generic);
}

std::int64_t get_ram_mb() {
  try {
    const std::string platform = platform_id();
    if (platform == "darwin") {
      const auto text = sysctl_value("hw.memsize");
      if (!text) return 0;
      const auto bytes = parse_count(*text);
      return bytes ? static_cast<std::int64_t>(*bytes / MIB) : 0;
    }
    if (platform == "win32") return static_cast<std::int64_t>(host::global_total_physical() / MIB);
    return ram_mb_from_meminfo(read_file("/proc/meminfo"));
  } catch (...) {
    return 0;
  }
}

std::int64_t get_disk_gb() {
  try {
    // The division rounds down: 500107862016 bytes are 465.76 GiB and are reported as 465.
    const auto usage = host::disk_usage("/");
    return usage ? static_cast<std::int64_t>(usage->total / GIB) : 0;
  } catch (...) {
    return 0;
  }
}

std::vector<std::string> get_ip_addresses() {
  std::vector<std::string> resolved;
  try {
    resolved = host::resolve_ipv4(get_hostname());
  } catch (...) {
    resolved.clear();
  }
  // Passing no outbound address here delays the socket probe until the resolver's answers have
  // proved useless.
  std::vector<std::string> addresses = ip_addresses_from(resolved, std::nullopt);
  if (addresses.empty()) {
    if (auto outbound = get_outbound_address()) addresses.push_back(*outbound);
  }
  return addresses;
}

std::string get_mac_address() {
  return format_mac_address(choose_hardware_address(host::hardware_addresses()));
}

Json collect_system_info() {
  Json info = Json::object();
  info["hostname"] = get_hostname();
  info["platform"] = get_platform();
  info["os_version"] = get_os_version();
  info["cpu_model"] = get_cpu_model();
  info["ram_mb"] = get_ram_mb();
  info["disk_gb"] = get_disk_gb();
  info["ip_addresses"] = get_ip_addresses();
  info["mac_address"] = get_mac_address();
  return info;
}

Json collect_metrics() {
  Json metrics = Json::object();
  if (!host::utilisation_available()) return metrics;
  // This call blocks for the sample, so memory and disk are read after it and describe the end of
  // that second.
  const double cpu = host::cpu_percent(std::chrono::seconds(1));
  const host::MemoryUsage memory = host::memory_usage();
  const auto disk = host::disk_usage("/");
  if (!disk) throw RuntimeError("Cannot read the disk usage of /");
  // The guard keeps the unsigned subtraction from wrapping to a huge figure.
  const std::uint64_t memory_used =
      memory.total > memory.available ? memory.total - memory.available : 0;
  metrics["cpu_percent"] = round_to_tenth(cpu);
  metrics["memory_percent"] = percent(memory_used, memory.total);
  metrics["memory_used_mb"] = static_cast<std::int64_t>(memory_used / MIB);
  // The base is used plus available, not the total, so space reserved for privileged users is left
  // out. With total 100, used 60 and available 35 this gives 63.2, not 60.
  metrics["disk_percent"] = percent(disk->used, disk->used + disk->available);
  metrics["disk_used_gb"] = static_cast<std::int64_t>(disk->used / GIB);
  return metrics;
}

}  // namespace quorvin
