// Times one LAN sweep with the agent's defaults (derived subnet, 50 workers) and prints the
// number of live hosts and the seconds it took. Run it through bench/sweep.sh, which gives it
// a network namespace of its own; never on a real network.
#include <chrono>
#include <cstdio>
#include <string>

#include "quorvin/common/logging.hpp"
#include "quorvin/host/discovery.hpp"

int main(int argc, char** argv) {
  quorvin::setup_logging("INFO");
  std::optional<std::string> subnet;
  if (argc > 1) subnet = argv[1];
  const auto start = std::chrono::steady_clock::now();
  const auto devices = quorvin::discover_devices(subnet);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("alive=%zu seconds=%.2f\n", devices.size(), took.count());
  return 0;
}
