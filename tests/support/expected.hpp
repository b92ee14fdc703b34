#pragma once
// Expectations shared by several test programs.
#include <string>

#include "quorvin/agent/agent.hpp"

namespace quorvin::testing {

// The start banner exactly as the console shows it (with the line break printing adds).
inline const std::string kExpectedBanner =
    "\n"
    "  ╔══════════════════════════════════════════════════╗\n"
    "  ║           ____       ___                         ║\n"
    "  ║          / __ \\_____/ (_)___ ___  ____           ║\n"
    "  ║         / / / / ___/ / / __ `__ \\/ __ \\          ║\n"
    "  ║        / /_/ / /  / / / / / / / / /_/ /          ║\n"
    "  ║        \\____/_/  /_/_/_/ /_/ /_/\\____/           ║\n"
    "  ║                                                  ║\n"
    "  ║                                                  ║\n"
    "  ║         QUORVIN IT MONITORING AGENT              ║\n"
    "  ║         Orlimo Platform                          ║\n"
    "  ╚══════════════════════════════════════════════════╝\n"
    "\n";

// Probes that stay off the machine: a small fixed inventory, no metrics, no sweep.
inline AgentSeams quiet_seams(std::function<Json()> inventory = [] {
  return Json::object({{"hostname", "h"}});
}) {
  AgentSeams seams;
  seams.collect_system_info = std::move(inventory);
  seams.collect_metrics = [] { return Json::object(); };
  seams.discover_devices = [] { return Json::array(); };
  // Never exec the test program: the agent stops with 85 instead, as on Windows.
  seams.hand_over = [] {};
  return seams;
}

}  // namespace quorvin::testing
