#pragma once
// Runs a piece of a test inside network, mount and host-name namespaces of its own, so pings,
// sweeps and name look-ups never reach the machine's real network or resolver.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorvin/common/json_util.hpp"

namespace quorvin::test_support {

struct TestNetwork {
  // A veth pair with these addresses (the first is the primary one) on the side "v0" and a
  // default route through it; empty means loopback only, with no route anywhere.
  std::vector<std::string> addresses = {"10.77.0.1/16", "10.77.0.9/16", "10.77.0.10/16",
                                        "10.77.0.100/16", "10.77.1.5/16"};
  std::string hostname = "quorvin-test";
  // The namespace's /etc/hosts. Its resolv.conf points at 127.0.0.1 (nothing listens, so DNS
  // fails at once) and its nsswitch.conf asks only files and dns.
  std::string hosts = "127.0.0.1 localhost\n10.77.0.10 gamma.test\n";
  // PATH for the body when set.
  std::optional<std::string> path;
};

struct IsolatedResult {
  std::optional<std::string> skipped;  // why namespaces could not be had (not root, ...)
  Json value;                          // what the body returned
};

// Forks; the child enters fresh namespaces, builds `network`, runs `body` and sends back its
// JSON result (or the text of what it threw, as {"error": ...}). Waits up to `timeout_ms`.
IsolatedResult run_isolated(const TestNetwork& network, const std::function<Json()>& body,
                            int timeout_ms = 60000);

}  // namespace quorvin::test_support
