// Linux utilisation figures and hardware addresses: /proc/stat, /proc/meminfo, AF_PACKET.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "quorvin/common/errors.hpp"
#include "quorvin/host/system_info_os.hpp"
#include "quorvin/os/files.hpp"

namespace quorvin::host {
namespace {

// Supplies processor load, memory use and hardware addresses on Linux. cpu_percent parses
// /proc/stat twice around a sleep and divides the growth in busy time by the growth in total time,
// since the kernel publishes running totals. Memory comes from one pass over /proc/meminfo.
// Unexpected content in either file throws, whereas a failed interface listing gives an empty
// list.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The first line of /proc/stat: "cpu  user nice system idle iowait irq softirq steal guest
// guest_nice". Guest time is already part of user and nice; idle and iowait are not busy.
CpuTimes read_cpu_times() {
  const std::string text = read_file("/proc/stat");
  std::istringstream lines(text);
  std::string label;
  lines >> label;
  if (label != "cpu") throw RuntimeError("Unexpected content in /proc/stat");
  std::uint64_t fields[8] = {};
  int count = 0;
  // Stopping after eight fields leaves out the guest columns, which would otherwise be counted
  // twice. Fewer are accepted, but idle is the fourth, so at least four are needed.
  for (; count < 8 && lines >> fields[count]; ++count) {
  }
  if (count < 4) throw RuntimeError("Unexpected content in /proc/stat");
  CpuTimes times;
  for (int i = 0; i < count; ++i) times.total += fields[i];
  // For "cpu 100 0 50 800 50 0 0 0" the total is 1000 and idle plus iowait is 850, which leaves
  // 150 busy.
  const std::uint64_t idle = fields[3] + (count > 4 ? fields[4] : 0);
  times.busy = times.total - idle;
  return times;
}

}  // namespace

std::vector<std::uint64_t> hardware_addresses() {
  std::vector<std::uint64_t> nodes;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return nodes;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if (entry->ifa_flags & IFF_LOOPBACK) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6) continue;
    std::uint64_t node = 0;
    // Network order is kept: the first octet becomes the highest of the 48 bits.
    for (int i = 0; i < 6; ++i) node = (node << 8) | link->sll_addr[i];
    nodes.push_back(node);
  }
  ::freeifaddrs(list);
  return nodes;
}

bool utilisation_available() { return ::access("/proc/stat", R_OK) == 0; }

double cpu_percent(std::chrono::milliseconds sample) {
  const CpuTimes before = read_cpu_times();
  std::this_thread::sleep_for(sample);
  const CpuTimes after = read_cpu_times();
  if (after.total <= before.total) return 0.0;
  // A busy count that went backwards is taken as no load, because the unsigned difference would
  // wrap.
  const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0;
  const double percent = busy * 100.0 / static_cast<double>(after.total - before.total);
  return percent > 100.0 ? 100.0 : percent;
}

MemoryUsage memory_usage() {
  const std::string text = read_file("/proc/meminfo");
  std::istringstream lines(text);
  std::string line;
  std::optional<std::uint64_t> total, available;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kb = 0;
    // The key keeps its colon, as in "MemTotal:", and lines without a number after the key are
    // passed over.
    if (!(fields >> key >> kb)) continue;
    if (key == "MemTotal:") total = kb * 1024;
    if (key == "MemAvailable:") available = kb * 1024;
  }
  if (!total || !available) throw RuntimeError("Cannot read the memory figures in /proc/meminfo");
  return {*total, *available};
}

}  // namespace quorvin::host
