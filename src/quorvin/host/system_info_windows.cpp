// Windows host facts: the version from ntdll, the registry, GlobalMemoryStatusEx,
// GetSystemTimes, the adapters' physical addresses and Winsock.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Winsock 2 must come before windows.h, and iphlpapi.h after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <thread>

#include "quorvin/common/errors.hpp"
#include "quorvin/host/system_info_os.hpp"

namespace quorvin::host {
namespace {

// Answers the host questions on Windows through Win32 and Winsock calls, converting wide text to
// UTF-8 on the way out. Name, address and disk look-ups report failure as empty or absent values,
// while the load and memory readings throw. Load comes from two snapshots of the system times
// around a sleep, compared by their differences. The functions that resolve names or open sockets
// call ensure_winsock first, since Winsock calls fail until it has been started.
std::string narrow(const wchar_t* text, int length = -1) {
  // The first call only measures. With length -1 the size includes the terminating zero, which is
  // removed below; with an explicit length there is none to remove.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  if (length < 0 && !out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// Winsock must be started once before any socket or resolver call.
void ensure_winsock() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failed start is not reported here; the socket and resolver calls that follow then fail and
  // yield their empty results.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

std::uint64_t ticks(const FILETIME& time) {
  // The high half must be widened before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

struct CpuTicks {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

CpuTicks read_cpu_ticks() {
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) throw RuntimeError("GetSystemTimes failed");
  // Kernel time includes idle time.
  CpuTicks result;
  // With kernel 900, of which 800 idle, and user 100, the total is 1000 and busy is 200. Adding
  // idle to the total would count it twice.
  result.total = ticks(kernel) + ticks(user);
  result.busy = result.total - ticks(idle);
  return result;
}

}  // namespace

SystemNames system_names() {
  SystemNames names;
  names.system = "Windows";
  using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  // RtlGetVersion is looked up at run time because the documented GetVersionEx may report an older
  // version to programs without a matching manifest. If the look-up fails, the zeros stay and the
  // version reads "0.0.0".
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
    if (auto get_version = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))) {
      get_version(&info);
    }
  }
  // Windows 11 still reports major version 10; its builds start at 22000.
  const bool eleven = info.dwMajorVersion == 10 && info.dwBuildNumber >= 22000;
  names.release = eleven ? "11" : std::to_string(info.dwMajorVersion);
  names.version = std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
                  "." + std::to_string(info.dwBuildNumber);
  // The native variant reports the machine's own architecture to a 32-bit process on 64-bit
  // Windows, where GetSystemInfo would describe the emulated one.
  SYSTEM_INFO system{};
  ::GetNativeSystemInfo(&system);
  switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      names.machine = "AMD64";
      break;
    case PROCESSOR_ARCHITECTURE_ARM64:
      names.machine = "ARM64";
      break;
    case PROCESSOR_ARCHITECTURE_INTEL:
      names.machine = "x86";
      break;
    // The machine name stays empty for other architectures, which cpu_model_or_fallback turns into
    // "Unknown".
    default:
      break;
  }
  return names;
}

std::string host_name() {
  wchar_t name[256] = {};
  DWORD size = 256;
  // The size goes in as the buffer's capacity and comes back as the length without the terminating
  // zero, so it can be passed to narrow as it is.
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) return {};
  return narrow(name, static_cast<int>(size));
}

std::optional<std::string> registry_processor_name() {
  const wchar_t* key = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
  DWORD bytes = 0;
  // Without a buffer the call only reports the size needed, in bytes rather than characters.
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"ProcessorNameString", RRF_RT_REG_SZ, nullptr,
                     nullptr, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // One character more than reported is reserved: 40 bytes give 21 characters. The byte count is
  // then reset to this full capacity for the second call.
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"ProcessorNameString", RRF_RT_REG_SZ, nullptr,
                     value.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Going through c_str stops at the first zero, so the padding does not reach the result.
  return narrow(value.c_str());
}

std::uint64_t global_total_physical() {
  MEMORYSTATUSEX status{};
  // The call refuses a structure whose length field is not set.
  status.dwLength = sizeof status;
  ::GlobalMemoryStatusEx(&status);  // a failed call leaves the zeros
  return status.ullTotalPhys;
}

std::vector<std::uint64_t> hardware_addresses() {
  std::vector<std::uint64_t> nodes;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // A buffer that is too small makes the call store the needed size, and the next round allocates
  // that much. The requirement can grow again if an adapter appears in between, hence a few
  // attempts rather than one.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = ::GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return nodes;
  // The list's nodes lie inside the buffer, so it must outlive the loop and nothing is freed
  // separately.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
       adapter = adapter->Next) {
    // The length check also drops adapters without a physical address, whose length is 0.
    if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK || adapter->PhysicalAddressLength != 6) {
      continue;
    }
    std::uint64_t node = 0;
    for (int i = 0; i < 6; ++i) node = (node << 8) | adapter->PhysicalAddress[i];
    nodes.push_back(node);
  }
  return nodes;
}

std::vector<std::string> resolve_ipv4(const std::string& name) {
  ensure_winsock();
  std::vector<std::string> addresses;
  addrinfo hints{};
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
  ensure_winsock();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Only 1 means success; malformed text returns 0 without being an error code.
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return std::nullopt;
  char name[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, name, sizeof name,
                    nullptr, 0, NI_NAMEREQD) != 0) {
    return std::nullopt;
  }
  return std::string(name);
}

std::optional<std::string> connected_local_address(const std::string& target, int port) {
  ensure_winsock();
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<u_short>(port));
  if (::inet_pton(AF_INET, target.c_str(), &remote.sin_addr) != 1) return std::nullopt;
  const SOCKET fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd == INVALID_SOCKET) return std::nullopt;
  std::optional<std::string> result;
  sockaddr_in local{};
  int length = sizeof local;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) result = std::string(text);
  }
  ::closesocket(fd);
  return result;
}

std::optional<DiskUsage> disk_usage(const std::string& path) {
  // "/" means the root of the current drive.
  const std::wstring root = (path == "/") ? L"\\" : std::wstring(path.begin(), path.end());
  ULARGE_INTEGER available{}, total{}, free{};
  // The second argument receives what the calling user may use, which quotas can make smaller than
  // the free space in the fourth. Used space is therefore derived from the latter.
  if (!::GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free)) return std::nullopt;
  DiskUsage usage;
  usage.total = total.QuadPart;
  usage.used = total.QuadPart > free.QuadPart ? total.QuadPart - free.QuadPart : 0;
  usage.available = available.QuadPart;
  return usage;
}

bool utilisation_available() { return true; }

double cpu_percent(std::chrono::milliseconds sample) {
  const CpuTicks before = read_cpu_ticks();
  std::this_thread::sleep_for(sample);
  const CpuTicks after = read_cpu_ticks();
  // Guards the division below when the system times have not advanced between the snapshots.
  if (after.total <= before.total) return 0.0;
  const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0;
  const double percent = busy * 100.0 / static_cast<double>(after.total - before.total);
  return percent > 100.0 ? 100.0 : percent;
}

MemoryUsage memory_usage() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  // Unlike global_total_physical, a failure throws here, because zeros would pass for a real
  // reading.
  if (!::GlobalMemoryStatusEx(&status)) throw RuntimeError("GlobalMemoryStatusEx failed");
  return {status.ullTotalPhys, status.ullAvailPhys};
}

}  // namespace quorvin::host
