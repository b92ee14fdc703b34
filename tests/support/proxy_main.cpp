// A CONNECT or SOCKS5 proxy as a process, for the end-to-end tests: the proxy of
// support/tcp_proxy.hpp on a free loopback port, which it writes to a file, with its routes
// and credentials from the command line. Each tunnel request is appended to a log as it comes.
//
// usage: test_proxy [--socks5] [--user U --password P] PORT_FILE REQUEST_LOG HOST:PORT=N...
// Runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "support/tcp_proxy.hpp"

namespace {

volatile std::sig_atomic_t stop = 0;

void on_signal(int) { stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  quorvin::test_support::ProxyRules rules;
  int k = 1;
  for (; k < argc && std::strncmp(argv[k], "--", 2) == 0; ++k) {
    const std::string option = argv[k];
    if (option == "--socks5") {
      rules.socks5 = true;
    } else if (option == "--user" && k + 1 < argc) {
      rules.username = argv[++k];
    } else if (option == "--password" && k + 1 < argc) {
      rules.password = argv[++k];
    } else {
      std::cerr << "unknown option " << option << "\n";
      return 2;
    }
  }
  if (argc - k < 3) {
    std::cerr << "usage: test_proxy [--socks5] [--user U --password P] PORT_FILE REQUEST_LOG "
                 "HOST:PORT=N...\n";
    return 2;
  }
  const std::string port_file = argv[k++];
  const std::string request_log = argv[k++];
  for (; k < argc; ++k) {
    const std::string route = argv[k];
    const auto equals = route.rfind('=');
    if (equals == std::string::npos) return 2;
    rules.routes[route.substr(0, equals)] = std::atoi(route.c_str() + equals + 1);
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  quorvin::test_support::TcpProxy proxy(rules);
  {
    std::ofstream out(port_file + ".tmp");
    out << proxy.port() << "\n";
  }
  std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  std::size_t logged = 0;
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto requests = proxy.requests();
    if (requests.size() == logged) continue;
    std::ofstream out(request_log, std::ios::app);
    for (; logged < requests.size(); ++logged) out << requests[logged] << "\n";
  }
  return 0;
}
