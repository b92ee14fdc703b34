#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorvin::test_support {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs a program with an argument list, feeding `input` on standard input (then closing it),
// and waits for it up to `timeout_ms` (then kills it). `env` entries are added to the
// environment.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          int timeout_ms = 30000,
                          const std::map<std::string, std::string>& env = {});

// The real quorvin binary run in a private mount namespace whose /etc is a copy-on-write
// overlay with its upper layer in `upper`: whatever it writes below /etc lands in
// upper/upper/..., never on the host. With `private_network`, it also gets a network namespace
// of its own holding only loopback.
ProcessResult run_quorvin_sandboxed(const std::filesystem::path& upper,
                                    const std::vector<std::string>& args,
                                    const std::string& input = "", bool private_network = true,
                                    int timeout_ms = 30000);

// Where a sandboxed run keeps the data folder's files, as seen from the host.
std::filesystem::path sandbox_data_dir(const std::filesystem::path& upper);

}  // namespace quorvin::test_support
