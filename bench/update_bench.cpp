// Staging benchmark, in two roles (run through bench/update.sh):
//
//   update_bench serve PKI_DIR SIZE...
//     Serves generated artefacts of the given sizes (bytes) over HTTPS on 127.0.0.1 at
//     /artifact-SIZE with the PKI's localhost certificate. Prints "port=P" and one
//     "sha256 SIZE DIGEST" line per artefact, then "ready", and serves until standard input
//     closes.
//
//   update_bench stage URL SHA256 SIZE STAGE_DIR CA_FILE
//     Downloads, verifies and stages one artefact of SIZE bytes the way an update does, trusting
//     CA_FILE, and
//     prints "bytes=N seconds=S peak_rss_kib=K baseline_rss_kib=B" (VmHWM at the end and just
//     before the transfer).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "quorvin/common/logging.hpp"
#include "quorvin/common/trust.hpp"
#include "quorvin/update/updater.hpp"
#include "support/https_server.hpp"

namespace {

long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int serve(const std::filesystem::path& pki, int count, char** sizes) {
  quorvin::test_support::HttpsServer server(pki / "server.pem", pki / "server.key");
  std::printf("port=%d\n", server.port());
  for (int i = 0; i < count; ++i) {
    const std::uint64_t size = std::stoull(sizes[i]);
    quorvin::test_support::Reply reply;
    reply.generated_size = size;
    server.serve("/artifact-" + std::to_string(size), reply);
    std::printf("sha256 %llu %s\n", static_cast<unsigned long long>(size),
                quorvin::test_support::HttpsServer::generated_sha256(size).c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return 0;
}

int stage(const std::string& url, const std::string& sha256, std::uint64_t size,
          const std::filesystem::path& dir, const std::filesystem::path& ca) {
  quorvin::setup_logging("WARNING");
  quorvin::set_test_trust_anchor(ca);
  const quorvin::Updater updater("0.0.1", "https://localhost/unused", "bench", true, dir, {},
                                 "linux");
  const quorvin::UpdateDecision decision(
      quorvin::UpdateAction::UPDATE, "0.0.1", "9.9.9",
      quorvin::Json::object({{"url", url}, {"sha256", sha256}, {"size_bytes", size}}), "benchmark");
  const long baseline = vm_hwm_kib();
  const auto began = std::chrono::steady_clock::now();
  const quorvin::PendingUpdate pending = updater.apply(decision);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  std::printf("bytes=%llu seconds=%.3f peak_rss_kib=%ld baseline_rss_kib=%ld\n",
              static_cast<unsigned long long>(std::filesystem::file_size(pending.artifact_path)),
              took.count(), vm_hwm_kib(), baseline);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "serve" && argc >= 4) return serve(argv[2], argc - 3, argv + 3);
    if (role == "stage" && argc == 7) {
      return stage(argv[2], argv[3], std::stoull(argv[4]), argv[5], argv[6]);
    }
    std::fprintf(stderr,
                 "usage: update_bench serve PKI_DIR SIZE...\n"
                 "       update_bench stage URL SHA256 SIZE STAGE_DIR CA_FILE\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "update_bench: %s\n", error.what());
    return 1;
  }
}
