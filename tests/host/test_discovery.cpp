/*
 * Tests subnet parsing and the ping sweep that finds live hosts. Sweeps run through run_isolated
 * in a network described by TestNetwork, and come back as JSON holding devices, log lines and
 * elapsed time, or with a reason to skip when isolation is not available. Some use the system's
 * ping against addresses of the test network; the FakePing fixture instead puts a shell script
 * first on PATH, which records its calls in files. The tests then read those files to check
 * arguments, concurrency and whether processes were killed.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "quorvin/common/errors.hpp"
#include "quorvin/host/discovery.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using test_support::LogCapture;
using test_support::run_isolated;
using test_support::slurp;
using test_support::spit;
using test_support::TempDir;
using test_support::TestNetwork;

// For files that a script may not have written yet: a missing file reads as empty text, and the
// error_code overload keeps the existence check from throwing.
std::string slurp_if_any(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error) ? slurp(path) : std::string();
}

// A final line without a newline still counts, and empty text gives no lines, so the size equals
// the number of echo calls in a script's log.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A sweep inside the namespace: its records, its discovery log lines and how long it took.
Json sweep(const std::optional<std::string>& subnet, int max_workers = 50) {
  // Set up before the sweep, or the line announcing the scan would be missed.
  LogCapture capture("DEBUG");
  const auto start = std::chrono::steady_clock::now();
  const auto devices = discover_devices(subnet, max_workers);
  const auto took = std::chrono::steady_clock::now() - start;
  Json lines = Json::array();
  for (const auto& line : capture.lines()) {
    // rfind with position 0 is a starts-with test; it keeps other loggers' output out of the exact
    // comparison.
    if (line.rfind("quorvin.discovery ", 0) == 0) lines.push_back(line);
  }
  return {{"devices", devices},
          {"lines", lines},
          {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()}};
}

// An expected device as the sweep reports it. The hostname is JSON null when the address has no
// name; type and status are the same for all devices expected here.
Json record(const std::string& ip, const Json& hostname) {
  return {
      {"ip_address", ip}, {"hostname", hostname}, {"device_type", "UNKNOWN"}, {"status", "ONLINE"}};
}

TEST(SubnetText, ParsesAndEnumeratesHosts) {
  // The host part is masked off: .77 on a /24 gives network .0, and of its 256 addresses the first
  // and last are left out, leaving .1 to .254.
  Ipv4Network network = parse_ipv4_network("192.168.5.77/24");
  EXPECT_EQ(ipv4_text(network.network), "192.168.5.0");
  EXPECT_EQ(network.prefix, 24);
  const auto hosts = host_addresses(network);
  ASSERT_EQ(hosts.size(), 254u);
  EXPECT_EQ(ipv4_text(hosts.front()), "192.168.5.1");
  EXPECT_EQ(ipv4_text(hosts.back()), "192.168.5.254");

  EXPECT_EQ(host_addresses(parse_ipv4_network("10.0.0.0/30")).size(), 2u);
  EXPECT_EQ(host_addresses(parse_ipv4_network("10.0.0.7/31")),
            (std::vector<std::uint32_t>{0x0A000006, 0x0A000007}));
  EXPECT_EQ(host_addresses(parse_ipv4_network("10.0.0.7")), std::vector<std::uint32_t>{0x0A000007});

  // Parsing is strict: four plain decimal parts up to 255, a prefix from 0 to 32, no leading
  // zeros, no spaces, no IPv6.
  for (const char* bad :
       {"", "abc", "10.0.0/24", "10.0.0.0/33", "10.0.0.256/24", "10.0.0.0/", "10.0.0.0/-1",
        "010.0.0.0/24", "10.0.0.0/024", " 10.0.0.0/24", "10.0.0.0.0/24", "10..0.0/24", "::1/128"}) {
    EXPECT_THROW(parse_ipv4_network(bad), ValueError) << bad;
  }
  // A malformed subnet fails before any ping is started.
  EXPECT_THROW(discover_devices(std::string("not a subnet")), ValueError);
  // The subnet is valid here; it is the worker count of zero that is refused.
  EXPECT_THROW(discover_devices(std::string("10.0.0.0/24"), 0), ValueError);
}

TEST(Sweep, DerivedSubnetInATestNamespace) {
  // Primary address 10.77.0.1 on a /16: only 10.77.0.0/24 is swept, so 10.77.1.5 is not seen.
  TestNetwork network;
  // The subnet is derived inside the callback because the answer depends on the addresses visible
  // in the test network.
  auto result = run_isolated(network, [] {
    const auto subnet = _get_local_subnet();
    Json out = sweep(std::nullopt);
    out["subnet"] = subnet ? Json(*subnet) : Json(nullptr);
    return out;
  });
  if (result.skipped) GTEST_SKIP() << *result.skipped;
  const Json& out = result.value;
  EXPECT_EQ(out["subnet"], "10.77.0.0/24");
  // Ordered by numeric address, so .9 comes before .10 and .100, which sorting the texts would not
  // give. The machine's own address, .1, is reported too.
  EXPECT_EQ(out["devices"],
            Json::array({record("10.77.0.1", nullptr), record("10.77.0.9", nullptr),
                         record("10.77.0.10", "gamma.test"), record("10.77.0.100", nullptr)}));
  EXPECT_EQ(out["lines"], Json::array({"quorvin.discovery INFO: Scanning subnet 10.77.0.0/24",
                                       "quorvin.discovery INFO: Found 4 alive hosts on "
                                       "10.77.0.0/24"}));
  // 254 one-second pings, 50 at a time, take several seconds, never 254.
  EXPECT_LT(out["ms"].get<int>(), 60000);
}

// A fake ping first on PATH: it logs its arguments and how many fake pings run at that moment,
// answers for .7 and .200 and hangs for .5.
class FakePing : public ::testing::Test {
 protected:
  // The script logs its arguments, drops a mark named after its process id, counts the marks whose
  // process is alive, and sleeps briefly so that parallel runs overlap. With arguments "-c 1 -W 1
  // ADDRESS" the address is $5. The patterns include the dot, so *.5 matches .5 but not .15. The
  // hanging case uses exec, so the process id written to "hung" becomes that of the sleep itself.
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "bin");
    std::filesystem::create_directory(dir_ / "running");
    const std::string d = dir_.path().string();
    spit(dir_ / "bin" / "ping",
         "#!/bin/sh\n"
         "echo \"$*\" >> " +
             d +
             "/calls\n"
             "touch " +
             d +
             "/running/$$\n"
             // Pings killed at their time-out leave their mark behind: count the living.
             "n=0; for f in " +
             d + "/running/*; do [ -d /proc/${f##*/} ] && n=$((n+1)); done; echo $n >> " + d +
             "/live\n"
             "sleep 0.05\n"
             "rm -f " +
             d +
             "/running/$$\n"
             "case \"$5\" in\n"
             "  *.5) echo $$ > " +
             d +
             "/hung; exec sleep 60 ;;\n"
             "  *.7|*.200) exit 0 ;;\n"
             "esac\n"
             "exit 1\n");
    // The script must be executable to be started as ping.
    std::filesystem::permissions(dir_ / "bin" / "ping", std::filesystem::perms::owner_all);
    // The system folders stay on the path because the script needs touch, sleep and rm.
    network_.path = (dir_ / "bin").string() + ":/usr/bin:/bin";
    network_.addresses.clear();  // nothing but loopback: the fake answers stand alone
    network_.hosts = "127.0.0.1 localhost\n192.168.5.200 printer.test\n";
  }

  // The highest count any ping saw, itself included. Being sampled, it can miss the true peak, so
  // tests compare it with an upper limit only.
  int peak_live() {
    int peak = 0;
    for (const auto& line : lines_of(slurp(dir_ / "live"))) peak = std::max(peak, std::stoi(line));
    return peak;
  }

  TempDir dir_;
  TestNetwork network_;
};

TEST_F(FakePing, SuppliedSubnetWithHostBitsAndAHangingPing) {
  auto result = run_isolated(network_, [] { return sweep(std::string("192.168.5.77/24")); });
  if (result.skipped) GTEST_SKIP() << *result.skipped;
  const Json& out = result.value;
  EXPECT_EQ(out["devices"],
            Json::array({record("192.168.5.7", nullptr), record("192.168.5.200", "printer.test")}));
  EXPECT_EQ(out["lines"], Json::array({"quorvin.discovery INFO: Scanning subnet 192.168.5.77/24",
                                       "quorvin.discovery INFO: Found 2 alive hosts on "
                                       "192.168.5.77/24"}));

  // Every host once, with the Linux arguments.
  std::vector<std::string> calls = lines_of(slurp(dir_ / "calls"));
  // Workers run in parallel, so the log order varies; both lists are sorted as text before the
  // comparison.
  std::sort(calls.begin(), calls.end());
  std::vector<std::string> expected;
  for (int i = 1; i <= 254; ++i) expected.push_back("-c 1 -W 1 192.168.5." + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);
  EXPECT_LE(peak_live(), 50);

  // The hanging ping held the sweep for its 3 s and was killed.
  EXPECT_GE(out["ms"].get<int>(), 2900);
  std::string hung = slurp(dir_ / "hung");
  // Drops the newline that echo wrote, so that the id can form part of a /proc path.
  hung.erase(hung.find_last_not_of('\n') + 1);
  std::error_code error;
  const std::filesystem::path stat = "/proc/" + hung + "/stat";
  // A killed process may linger as a zombie until it is waited for. /proc shows its state right
  // after the name in brackets, so ") Z " counts as gone.
  const bool gone =
      !std::filesystem::exists(stat, error) || slurp(stat).find(") Z ") != std::string::npos;
  EXPECT_TRUE(gone) << "the hanging ping " << hung << " is still running";
}

TEST_F(FakePing, FewerWorkersMeanFewerPingsAtOnce) {
  auto result = run_isolated(network_, [] { return sweep(std::string("192.168.9.0/28"), 3); });
  if (result.skipped) GTEST_SKIP() << *result.skipped;
  // A /28 has 16 addresses, less network and broadcast: 14 pings, each started once even though .5
  // hangs and holds one of the three workers.
  EXPECT_EQ(lines_of(slurp(dir_ / "calls")).size(), 14u);
  EXPECT_LE(peak_live(), 3);
  EXPECT_EQ(result.value["devices"], Json::array({record("192.168.9.7", nullptr)}));
}

TEST_F(FakePing, NoRouteStartsNothing) {
  // SetUp cleared the addresses, so there is only loopback and no subnet to derive.
  auto result = run_isolated(network_, [] { return sweep(std::nullopt); });
  if (result.skipped) GTEST_SKIP() << *result.skipped;
  EXPECT_EQ(result.value["devices"], Json::array());
  EXPECT_EQ(result.value["lines"],
            Json::array({"quorvin.discovery WARNING: Could not determine local subnet"}));
  // The script creates this file on its first run, so its absence shows that no ping was started.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "calls"));
}

// A stop during a sweep of pings that never answer: no ping starts after it, the running ones
// and their children are killed, and the sweep returns at once with nothing found.
TEST_F(FakePing, StopEndsTheSweepAtOnceAndKillsThePings) {
  const std::string d = dir_.path().string();
  // This ping starts a child, records the child's id and its own, then waits. Killing the ping
  // alone would leave the child sleeping for 60 s, which the check on the recorded ids would
  // notice.
  spit(dir_ / "bin" / "ping", "#!/bin/sh\necho \"$*\" >> " + d + "/calls\nsleep 60 &\necho $! >> " +
                                  d + "/pids\necho $$ >> " + d + "/pids\nwait\n");
  auto result = run_isolated(network_, [&] {
    // Written by the stopper thread while the sweep polls it, hence atomic. stopped_at can be a
    // plain variable because it is read only after the join.
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
      // Once every worker's ping runs (each writes two process ids).
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Ten workers times two ids make 20 lines. The time limit lets the stop come even if some
      // pings never start, so the test fails instead of hanging.
      while (lines_of(slurp_if_any(dir_ / "pids")).size() < 20 &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      stopped_at = std::chrono::steady_clock::now();
      stop = true;
    });
    LogCapture capture("DEBUG");
    const auto devices =
        discover_devices(std::string("192.168.5.0/24"), 10, [&] { return stop.load(); });
    // Taken before the join, so the measured time covers the sweep's return and not the end of the
    // stopper thread.
    const auto returned = std::chrono::steady_clock::now();
    stopper.join();
    Json lines = Json::array();
    for (const auto& line : capture.lines()) {
      if (line.rfind("quorvin.discovery ", 0) == 0) lines.push_back(line);
    }
    return Json{
        {"devices", devices},
        {"lines", lines},
        {"ms",
         std::chrono::duration_cast<std::chrono::milliseconds>(returned - stopped_at).count()}};
  });
  if (result.skipped) GTEST_SKIP() << *result.skipped;
  const Json& out = result.value;
  EXPECT_EQ(out["devices"], Json::array());
  EXPECT_EQ(out["lines"],
            Json::array({"quorvin.discovery INFO: Scanning subnet 192.168.5.0/24",
                         "quorvin.discovery INFO: Sweep of 192.168.5.0/24 stopped: the agent is "
                         "shutting down"}));
  // Well below the 3 s after which a ping is given up, so the stop itself must have ended the
  // sweep.
  EXPECT_LT(out["ms"].get<int>(), 1000);
  // Only the ten the workers had started, and none of them or their children left running.
  EXPECT_EQ(lines_of(slurp(dir_ / "calls")).size(), 10u);
  // A killed child of a ping is nobody's to wait for: its end is the kernel's, a moment after
  // the signal, which on a busy machine can come after the sweep has returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The deadline is shared: all recorded processes together get one second, not one second each.
  for (const auto& pid : lines_of(slurp(dir_ / "pids"))) {
    const std::filesystem::path stat = "/proc/" + pid + "/stat";
    // The process can vanish between the existence check and the read, so an empty text also
    // counts as gone.
    const auto gone = [&] {
      std::error_code error;
      return !std::filesystem::exists(stat, error) ||
             slurp_if_any(stat).find(") Z ") != std::string::npos ||
             slurp_if_any(stat).empty();
    };
    while (!gone() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone()) << "ping or its child " << pid << " still runs 1 s after the sweep returned";
  }
}

// PATH names an empty folder, so no ping can be found. The same subnet has four answering hosts in
// the derived-subnet test, so the empty result comes from the missing program. The sweep does not
// throw and still logs its normal closing line with 0 hosts.
TEST(Sweep, NoPingProgramFindsNothing) {
  TempDir empty;
  TestNetwork network;
  network.path = empty.path().string();
  auto result = run_isolated(network, [] { return sweep(std::string("10.77.0.0/24")); });
  if (result.skipped) GTEST_SKIP() << *result.skipped;
  EXPECT_EQ(result.value["devices"], Json::array());
  EXPECT_EQ(result.value["lines"],
            Json::array({"quorvin.discovery INFO: Scanning subnet 10.77.0.0/24",
                         "quorvin.discovery INFO: Found 0 alive hosts on 10.77.0.0/24"}));
}

}  // namespace
}  // namespace quorvin
