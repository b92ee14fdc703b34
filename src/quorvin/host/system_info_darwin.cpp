// macOS utilisation figures and hardware addresses: Mach host statistics, sysctl, AF_LINK.
#include <ifaddrs.h>
#include <mach/mach.h>
#include <net/if.h>
#include <net/if_dl.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/types.h>

#include <thread>

#include "quorvin/common/errors.hpp"
#include "quorvin/host/system_info_os.hpp"

namespace quorvin::host {
namespace {

// Supplies processor load, memory use and hardware addresses on macOS. Load figures are running
// totals, so cpu_percent takes two snapshots of busy and total ticks around a sleep and works from
// their differences. Both the load and the memory readings go through a HostPort that lives for
// one call. Failed readings throw, whereas a failed interface listing gives an empty list.
struct CpuTicks {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The host port, given back when done.
class HostPort {
 public:
  // mach_host_self hands out a reference to the port right, which the destructor gives back.
  // Copying is deleted because two owners would release the same reference twice.
  HostPort() : port_(::mach_host_self()) {}
  ~HostPort() { ::mach_port_deallocate(::mach_task_self(), port_); }
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;
  host_t get() const { return port_; }

 private:
  host_t port_;
};

CpuTicks read_cpu_ticks() {
  HostPort host;
  host_cpu_load_info_data_t load{};
  mach_msg_type_number_t count = HOST_CPU_LOAD_INFO_COUNT;
  if (::host_statistics(host.get(), HOST_CPU_LOAD_INFO, reinterpret_cast<host_info_t>(&load),
                        &count) != KERN_SUCCESS) {
    throw RuntimeError("Cannot read the processor load");
  }
  CpuTicks ticks;
  // The counters are 32 bits wide; widening the first operand makes the whole sum 64-bit, so it
  // cannot wrap.
  ticks.busy = static_cast<std::uint64_t>(load.cpu_ticks[CPU_STATE_USER]) +
               load.cpu_ticks[CPU_STATE_SYSTEM] + load.cpu_ticks[CPU_STATE_NICE];
  ticks.total = ticks.busy + load.cpu_ticks[CPU_STATE_IDLE];
  return ticks;
}

}  // namespace

std::vector<std::uint64_t> hardware_addresses() {
  std::vector<std::uint64_t> nodes;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return nodes;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An interface is listed once per address; its AF_LINK entry is the one that carries the
    // hardware address.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_LINK) continue;
    if (entry->ifa_flags & IFF_LOOPBACK) continue;
    const auto* link = reinterpret_cast<const sockaddr_dl*>(entry->ifa_addr);
    if (link->sdl_alen != 6) continue;
    const auto* bytes = reinterpret_cast<const unsigned char*>(LLADDR(link));
    std::uint64_t node = 0;
    // The first byte ends up highest, at bits 40 to 47, where format_mac_address and
    // choose_hardware_address expect it.
    for (int i = 0; i < 6; ++i) node = (node << 8) | bytes[i];
    nodes.push_back(node);
  }
  ::freeifaddrs(list);
  return nodes;
}

bool utilisation_available() { return true; }

double cpu_percent(std::chrono::milliseconds sample) {
  const CpuTicks before = read_cpu_ticks();
  std::this_thread::sleep_for(sample);
  const CpuTicks after = read_cpu_ticks();
  // Without elapsed ticks, as with a very short sample, there is nothing to divide by.
  if (after.total <= before.total) return 0.0;
  const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0;
  const double percent = busy * 100.0 / static_cast<double>(after.total - before.total);
  return percent > 100.0 ? 100.0 : percent;
}

MemoryUsage memory_usage() {
  std::uint64_t total = 0;
  size_t size = sizeof total;
  if (::sysctlbyname("hw.memsize", &total, &size, nullptr, 0) != 0) {
    throw RuntimeError("Cannot read hw.memsize");
  }
  HostPort host;
  vm_statistics64_data_t vm{};
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  if (::host_statistics64(host.get(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm),
                          &count) != KERN_SUCCESS) {
    throw RuntimeError("Cannot read the virtual memory statistics");
  }
  vm_size_t page = 0;
  if (::host_page_size(host.get(), &page) != KERN_SUCCESS) {
    throw RuntimeError("Cannot read the page size");
  }
  // Free pages plus inactive ones, which the system hands out without swapping.
  const std::uint64_t available =
      (static_cast<std::uint64_t>(vm.free_count) + vm.inactive_count) * page;
  // The page counts and hw.memsize come from separate calls, so available is capped to keep it
  // within total.
  return {total, available < total ? available : total};
}

}  // namespace quorvin::host
