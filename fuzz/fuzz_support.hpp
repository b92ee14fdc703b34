#pragma once
// Shared set-up of the fuzz targets: quiet logging, a private data folder, and the guards that
// keep a target off the machine's network and away from its real data folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "quorvin/common/json_util.hpp"

namespace quorvin::fuzz {

// Ends the run with a message when a checked property does not hold: libFuzzer keeps the input
// as a crash artefact.
[[noreturn]] inline void violated(std::string_view what) {
  std::fprintf(stderr, "PROPERTY VIOLATED: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool holds, std::string_view what) {
  if (!holds) violated(what);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Silences every logger: the targets run millions of inputs and their log lines are noise.
void quiet_logging();

// A fresh folder for this process, removed at exit, made the agent's data folder.
const std::filesystem::path& private_data_dir();

// Refuses to run (abort) unless the process is in a network namespace of its own with no
// interface but loopback: a target that reaches code which may open connections (a pushed
// UPDATE names its own manifest URL) must have nowhere to send them. scripts/fuzz runs such
// targets under `unshare -n`.
void require_isolated_network();

// The bytes as JSON, or nothing (false) when they do not parse.
bool parse_input(std::string_view bytes, Json& out);

// Removes everything inside a folder, keeping the folder.
void empty_folder(const std::filesystem::path& folder);

}  // namespace quorvin::fuzz
