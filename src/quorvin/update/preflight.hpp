#pragma once
// The pre-flight of a staged update: the staged program is run once with --version before the
// agent stops for the swap, so that a file that cannot run here is never swapped in.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "quorvin/common/errors.hpp"

namespace quorvin {

// The staged program failed its pre-flight; what() is the reason.
class PreflightError : public UpdaterError {
 public:
  explicit PreflightError(const std::string& message) : UpdaterError(message) {}
};

// Runs `program` with the single argument --version (no shell; standard input empty; standard
// error read with standard output) and waits up to `limit` for it, killing it and its children
// when the time runs out. Passes when it exits with 0 and its output holds `expected_version`
// as a word of its own (so 0.3.0 does not pass for 0.3.0-rc.1). The owner's execute permission
// is added to the file first. Throws PreflightError with the reason otherwise: it could not be
// started (not a program, a program for another architecture, a missing loader), it exited
// with another status or was killed by a signal, it ran out of time, or it reported another
// version. A `should_stop` that answers true (asked every 50 ms) ends the run: the program is
// killed and StopRequested thrown, whatever it did. Blocks the calling thread; any thread.
void preflight_staged(const std::filesystem::path& program, const std::string& expected_version,
                      std::chrono::seconds limit = std::chrono::seconds(10),
                      const std::function<bool()>& should_stop = {});

}  // namespace quorvin
